# The end-to-end suites, by the ports they run on.
#
# On every port: tests/app/e2e_NAME.cpp is written once, a TEST_P over the
# ports (tests/app/helper_firmware.h); app_e2e_NAME runs it against the
# hosted program, board_e2e_NAME against the versatilepb board image under
# qemu, lm3s_e2e_NAME against the lm3s6965 one. A check in it that only one
# port can make is marked TORVA_HOSTED_ONLY(why) or TORVA_BOARD_ONLY(why),
# and shows as skipped on the other; a difference between the ports still
# to be mended, TORVA_NOT_YET_ON_BOARD(why).
#
# The bare-metal boards (platform/board/NAME), each with the prefix of its
# test programs, its name in the test names (PREFIX_e2e_X, Suite.Test/NAME)
# and the RAM its linker script gives the image.
# versatilepb keeps the names it had before there was a second board.
# -DTORVA_BOARDS="NAME;..." configures the suites of those boards only.
if(NOT DEFINED TORVA_BOARDS)
  set(TORVA_BOARDS versatilepb lm3s6965)
endif()
set(TORVA_BOARD_PREFIX_versatilepb board)
set(TORVA_BOARD_TEST_NAME_versatilepb board)
set(TORVA_BOARD_RAM_versatilepb 262144)
set(TORVA_BOARD_PREFIX_lm3s6965 lm3s)
set(TORVA_BOARD_TEST_NAME_lm3s6965 lm3s6965)
set(TORVA_BOARD_RAM_lm3s6965 65536)
set(TORVA_E2E_ON_EVERY_PORT pages auth http startup site wire slow_clients service demo)
# Of those, the ones that listen at 127.0.0.1:9806, where every board's
# discovery replies and start-up announcements arrive: alone on the board.
set(TORVA_E2E_BOARD_SERIAL startup)
# On the hosted program only, though not by nature (a suite still to be
# brought to the board): none.
set(TORVA_E2E_HOSTED_NOT_YET)
#
# Hosted only by nature:
#   platform_e2e_options      build/torva's command line: --heap, --access-log,
#                             --ifname, --version, one instance per image (the
#                             board's options: board_e2e_boot)
#   StartupTest.MissingEthernetDeviceStillStartsEverything
#                             LAN mode names a Linux interface (--ifname)
#   lan_e2e_lan, lan_e2e_dhcp_*  LAN mode: Linux interfaces and netlink in
#                             network namespaces (the board on the same LAN:
#                             lan_e2e_board, lan_e2e_board_dhcp)
#   tools_e2e_discover_host   the PC tool against hosted devices on loopback
#                             (against the board: board_e2e_discover)
# Board only by nature (tests/board/): the image's boot report and stack
# figures (boot, stack, diag_load), qemu's user network and forwarded ports
# (net, discover), lwIP's pcbs and receive path (held, flood).
