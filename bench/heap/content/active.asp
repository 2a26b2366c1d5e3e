<html>
<head><title>Active</title></head>
<body>
<h1>Active page</h1>
<p>Version <%sys_version%>, hardware address <%sys_mac_addr%>.</p>
<p>Address <%sys_ip_addr%>, mask <%sys_ip_mask%>, gateway <%sys_gateway%>.</p>
<p>Date <%usr_date%>, time <%usr_time%>; an unknown name: <%usr_none%>.</p>
<p>The page is longer than one read chunk, so the markers above and below
are found in different chunks and the run holds all of its buffers.</p>
<p>Version again: <%sys_version%>.</p>
</body>
</html>
