# SPDX-License-Identifier: MIT
# Run by cpack once it has written the package (CPACK_POST_BUILD_SCRIPTS).
# cpack's ar writer gives each member of a .deb (debian-binary,
# control.tar.gz, data.tar.gz) the mode of the file it packed, which follows
# the builder's umask (rw-rw-r-- under 002); the archives inside are the same
# whatever the umask. Each member's mode field is set to rw-r--r-- in place.
# An ar header is 60 bytes: name 16, date 12, owner 6, group 6, mode 8,
# size 10, "`\n"; a member's data is padded to an even length.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(READ ${package} magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  file(SIZE ${package} package_size)
  set(offset 8)
  while(offset LESS package_size)
    file(READ ${package} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=\"$2\" conv=notrunc status=none" sh
                            ${package} ${mode_offset} COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
