# Fails the board build when newlib's own allocator (or _sbrk's user) made it
# into the image: every allocation must come from the platform heap.
file(READ ${MAP} map)
foreach(member nano-mallocr mallocr nano-freer nano-reallocr malloc[.]o sbrkr)
  if(map MATCHES "lib_a-${member}")
    message(FATAL_ERROR "the board image links newlib's allocator (${member}): see ${MAP}")
  endif()
endforeach()
