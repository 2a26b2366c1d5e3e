<html>
<head><title>Active</title></head>
<body>
<p>Version <%sys_version%>, address <%sys_ip_addr%>, mask <%sys_ip_mask%>, gateway <%sys_gateway%></p>
<p><%usr_date%>, <%usr_time%></p>
</body>
</html>
