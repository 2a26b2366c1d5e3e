# Every test_*.cpp in the folder is one test program; e2e_*.cpp ones run the
# built program and depend on it. TEST_LIBS names what they link.
file(GLOB UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e_*.cpp)
file(GLOB TEST_HELPERS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/helper_*.cpp)
foreach(src ${UNIT_TESTS})
  get_filename_component(name ${src} NAME_WE)
  if("${TEST_PREFIX}_${name}" IN_LIST TORVA_ARM_SKIP)
    continue()
  endif()
  torva_test(${TEST_PREFIX}_${name} ${src} ${TEST_HELPERS} LIBS ${TEST_LIBS})
endforeach()
if(TORVA_ARM_TESTS)
  set(E2E_TESTS)  # they drive the built program over host sockets
endif()
foreach(src ${E2E_TESTS})
  get_filename_component(name ${src} NAME_WE)
  # Every suite the hosted program runs is in the list of suites by port.
  string(REGEX REPLACE "^e2e_" "" suite ${name})
  if(TEST_PREFIX STREQUAL "app" AND NOT suite IN_LIST TORVA_E2E_ON_EVERY_PORT
     AND NOT suite IN_LIST TORVA_E2E_HOSTED_NOT_YET)
    message(FATAL_ERROR "tests/app/${name}.cpp is not in tests/e2e_suites.cmake")
  endif()
  torva_test(${TEST_PREFIX}_${name} ${src} ${TEST_HELPERS} LIBS ${TEST_LIBS} E2E)
endforeach()
