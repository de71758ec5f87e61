# SPDX-License-Identifier: MIT
# falloff_debian_changelog(NEWS OUTPUT MAINTAINER RELEASE): writes OUTPUT, the
# package's changelog in Debian's format (what dpkg-parsechangelog and lintian
# read in a native package's usr/share/doc/<name>/changelog.gz), from NEWS,
# whose entries are
#
#   falloff VERSION, YYYY-MM-DD
#   <blank line>
#     * change, indented by two spaces
#   <blank line>
#
# newest first. Each entry is signed by MAINTAINER, the package's maintainer,
# and dated at noon UTC of its day. RELEASE_DATE is set to the newest entry's
# date (YYYY-MM-DD, for the manual page) and RELEASE_EPOCH to its time in
# seconds since 1970 (for SOURCE_DATE_EPOCH).
function(falloff_debian_changelog news output maintainer release)
  file(STRINGS ${news} lines ENCODING UTF-8)
  set(text "")
  set(entry_date "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^falloff ([^ ,]+), ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
      if(entry_date)
        string(APPEND text "\n -- ${maintainer}  ${entry_date}\n\n")
      endif()
      set(version ${CMAKE_MATCH_1})
      if(NOT entry_date)
        falloff_epoch(epoch ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
        set(${release}_EPOCH ${epoch} PARENT_SCOPE)
        set(${release}_DATE ${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4} PARENT_SCOPE)
      endif()
      falloff_rfc2822_date(entry_date ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
      string(APPEND text "falloff (${version}) unstable; urgency=medium\n\n")
    elseif(line MATCHES "^  " AND entry_date)
      string(APPEND text "${line}\n")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "${news}: not an entry's heading nor an indented line: ${line}")
    endif()
  endforeach()
  if(NOT entry_date)
    message(FATAL_ERROR "${news}: no entry")
  endif()
  string(APPEND text "\n -- ${maintainer}  ${entry_date}\n")
  file(WRITE ${output} "${text}")
endfunction()

# falloff_rfc2822_date(OUT YEAR MONTH DAY): "Mon, 21 Dec 2026 12:00:00 +0000".
# The weekday by Sakamoto's method (0 is Sunday).
function(falloff_rfc2822_date out year month day)
  math(EXPR m "${month}") # no leading zero
  math(EXPR d "${day}")
  math(EXPR i "${m} - 1")
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET offsets ${i} t)
  set(y ${year})
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR w "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${t} + ${d}) % 7")
  list(GET weekdays ${w} weekday)
  list(GET months ${i} month_name)
  set(${out} "${weekday}, ${d} ${month_name} ${year} 12:00:00 +0000" PARENT_SCOPE)
endfunction()

# falloff_epoch(OUT YEAR MONTH DAY): noon UTC of that day in seconds since
# 1970-01-01 (the days by Hinnant's days_from_civil).
function(falloff_epoch out year month day)
  math(EXPR m "${month}")
  math(EXPR d "${day}")
  set(y ${year})
  if(m LESS 3)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR seconds "((${era} * 146097 + ${doe} - 719468) * 86400) + 43200")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()
