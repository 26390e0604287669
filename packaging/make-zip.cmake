# Writes the zip for users and its .sha256 file, the same bytes from the same source in any
# folder, on any day: run by the Windows build's `package` target as
#
#   cmake -DZIP=... -DGIT=... -DSOURCE_DIR=... -DOUTPUT_DIR=... -DNAME=dotw-<version>-windows-x86
#         -DFILES=<source>=<name in the zip>;... -P make-zip.cmake
#
# Every file gets the same time: SOURCE_DATE_EPOCH when it is set (the reproducible-builds
# convention), else the date of the source's last commit, else 1980-01-01, the earliest time a
# zip can hold. Every file gets the mode 644, the files go in the order given, and the zip holds
# no extra fields (no owner, no access or change times) and no folder entries. The files are at
# the zip's root, with no folder above them: Windows' "Extract All" makes the folder, named
# after the zip, so the notes and dotw.dll are right inside it, not one folder further down.
cmake_minimum_required(VERSION 3.25)

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(epoch "")
  if(GIT AND EXISTS "${SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      set(epoch "")
    endif()
  endif()
  if(epoch STREQUAL "")
    set(epoch 315532800)
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${epoch}', not a number of seconds")
endif()
if(epoch LESS 315532800)
  set(epoch 315532800)   # a zip's times start in 1980
endif()

set(stage "${OUTPUT_DIR}/package-stage")
file(REMOVE_RECURSE "${stage}")
set(names "")
foreach(entry IN LISTS FILES)
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} source)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${entry}" ${at} -1 name)
  set(copy "${stage}/${name}")
  get_filename_component(folder "${copy}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${source}" "${copy}")
  file(CHMOD "${copy}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND touch -d "@${epoch}" "${copy}" COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND names "${name}")
endforeach()

set(zip "${OUTPUT_DIR}/${NAME}.zip")
file(REMOVE "${zip}" "${zip}.sha256")
# zip writes local times: in UTC, the times in the zip are the same wherever it is built.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZIPOPT --unset=ZIP TZ=UTC0 LC_ALL=C
                        "${ZIP}" -X -D -q "${zip}" ${names}
                WORKING_DIRECTORY "${stage}" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${stage}")

# In the form `sha256sum -c` reads: the checksum, two spaces, the file's name.
file(SHA256 "${zip}" sum)
file(WRITE "${zip}.sha256" "${sum}  ${NAME}.zip\n")
message(STATUS "${zip}: ${sum}")
