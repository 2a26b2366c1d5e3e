TORVA <%sys_version%> at <%sys_ip_addr%>/<%sys_ip_mask%> via <%sys_gateway%>, MAC <%sys_mac_addr%>; <%usr_date%>, <% usr_time %>; [<%unknown%>]
