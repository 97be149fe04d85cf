# Installs the systemd unit with the paths of this install's prefix (the checked-in
# unit names the default prefix /usr/local). Runs at install time, so
# `cmake --install build --prefix DIR` gets a unit that starts DIR/bin/talent_server.
file(READ "${TALENT_UNIT_SOURCE}" unit)
string(REPLACE "/usr/local/" "${CMAKE_INSTALL_PREFIX}/" unit "${unit}")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/talent-server.service")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${unit}")
