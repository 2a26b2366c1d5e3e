// The platform services' rules that hold on every port, written once; each
// port calls them from its own start-up and drivers.
#pragma once

namespace services {

// The host name from power-up on is "torva"; a valid stored OS record with a
// name replaces it, so a name a discovery set request stored survives the
// restart. Called once the EEPROM image is open, before the kernel starts.
void LoadHostName();

}  // namespace services
