# SPDX-License-Identifier: ISC
# The date of the source, which the man pages and the package's files carry,
# so that one source gives one package wherever it is built:
# - SOURCE_DATE_EPOCH, when it is set;
# - in this project's own git history, the last commit's time;
# - anywhere else (a tarball, or a tree inside another repository, whose
#   history is not this source's), the time of package/changelog's top entry.
# Sets KELVARO_SOURCE_DATE_EPOCH and exports SOURCE_DATE_EPOCH.

# The time of the first trailer line of a Debian changelog, in seconds since
# the epoch: " -- NAME <EMAIL>  Tue, 22 Dec 2026 04:00:00 +0000".
function(kelvaro_changelog_epoch changelog result)
  file(STRINGS ${changelog} trailer REGEX "^ -- " LIMIT_COUNT 1)
  set(date_pattern "^ -- .*>  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
  if(NOT trailer MATCHES "${date_pattern}")
    message(FATAL_ERROR "${changelog}: the top entry has no date of the form 'Tue, 22 Dec 2026 04:00:00 +0000': '${trailer}'")
  endif()
  # Each REGEX command below clears the matches, so they are kept first;
  # leading zeros would read as octal.
  foreach(index 1 2 3 4 5 6 7 8 9)
    set(field${index} "${CMAKE_MATCH_${index}}")
  endforeach()
  foreach(index 1 3 4 5 6 8 9)
    string(REGEX REPLACE "^0+([0-9])" "\\1" field${index} "${field${index}}")
  endforeach()
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${field2} month)
  if(month LESS 0)
    message(FATAL_ERROR "${changelog}: no month '${field2}' in the top entry's date")
  endif()
  set(day ${field1})
  set(year ${field3})
  # Days from 1970-01-01, counting years from March so that leap days fall
  # last.
  math(EXPR month "${month} + 1")
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR shifted "${month} + 9")
  else()
    math(EXPR shifted "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${shifted} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
    "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR offset "${field7}(${field8} * 3600 + ${field9} * 60)")
  math(EXPR epoch
    "${days} * 86400 + ${field4} * 3600 + ${field5} * 60 + ${field6} - (${offset})")
  set(${result} ${epoch} PARENT_SCOPE)
endfunction()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(KELVARO_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(KELVARO_SOURCE_DATE_EPOCH)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE kelvaro_git_top OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE kelvaro_git_status ERROR_QUIET)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" kelvaro_source_top)
    if(kelvaro_git_status EQUAL 0 AND kelvaro_git_top)
      file(REAL_PATH "${kelvaro_git_top}" kelvaro_git_top)
    endif()
    if(kelvaro_git_status EQUAL 0 AND kelvaro_git_top STREQUAL kelvaro_source_top)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE KELVARO_SOURCE_DATE_EPOCH
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT KELVARO_SOURCE_DATE_EPOCH)
    kelvaro_changelog_epoch(${PROJECT_SOURCE_DIR}/package/changelog
                            KELVARO_SOURCE_DATE_EPOCH)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${KELVARO_SOURCE_DATE_EPOCH})
endif()
