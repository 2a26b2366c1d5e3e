<html>
<head><title>Variables</title></head>
<body>
<h1>The device's variables</h1>
<p>Each value below replaces a marker while the page is sent.</p>
<table border>
<tr><th>Marker</th><th>Value</th></tr>
<tr><td>sys_version</td><td><%sys_version%></td></tr>
<tr><td>sys_mac_addr</td><td><%sys_mac_addr%></td></tr>
<tr><td>sys_ip_addr</td><td><%sys_ip_addr%></td></tr>
<tr><td>sys_ip_mask</td><td><%sys_ip_mask%></td></tr>
<tr><td>sys_gateway</td><td><%sys_gateway%></td></tr>
<tr><td>usr_date</td><td><%usr_date%></td></tr>
<tr><td>usr_time</td><td><%usr_time%></td></tr>
</table>
<p>The sys_ values come from the stored network settings; the usr_ values
from the application (fixed example texts).</p>
<p><a href="index.html">back to the start page</a></p>
</body>
</html>
