TorvaOS <%sys_version%> at <%sys_ip_addr%>, <%usr_date%>
