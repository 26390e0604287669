# The zip a user downloads, from the Windows build's `package` target:
#
#   dotw.dll                the plug-in, the only file a user copies
#   INSTALL-ja.txt          install notes in Japanese
#   INSTALL-en.txt          install notes in English
#   LICENSE.txt             the licence
#   include/dotw_plugin.h   the interface, for people who write hosts
#
# at its root, without a folder above them (see make-zip.cmake)
#
# and beside it dotw-<version>-windows-x86.zip.sha256, in the form `sha256sum -c` reads. The zip
# is reproducible: the same source gives the same bytes (see make-zip.cmake).
#
# The texts are kept in the repository as plain UTF-8 with LF line ends. In the zip every .txt
# starts with a UTF-8 byte-order mark and has CRLF line ends: without the mark, Notepad on a
# Japanese Windows reads the file as Shift_JIS and garbles every Japanese word. File names stay
# ASCII so that every unzip tool gets them right. The header goes in as it is in the source
# (UTF-8 without a mark, LF line ends): it is read by compilers, not by Notepad.

install(TARGETS dotw
  RUNTIME DESTINATION .
  PUBLIC_HEADER DESTINATION include)

string(ASCII 239 187 191 dotw_utf8_bom)
set(dotw_package_files "$<TARGET_FILE:dotw>=dotw.dll")

# Writes SOURCE as a Windows text file NAME into the package, with @PROJECT_VERSION@ and the
# like filled in.
function(dotw_package_text source name)
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  set(output ${PROJECT_BINARY_DIR}/package-texts/${name})
  file(CONFIGURE OUTPUT ${output} CONTENT "${dotw_utf8_bom}${text}" @ONLY
                 NEWLINE_STYLE CRLF)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  install(FILES ${output} DESTINATION .)
  set(dotw_package_files ${dotw_package_files} "${output}=${name}" PARENT_SCOPE)
endfunction()

dotw_package_text(${PROJECT_SOURCE_DIR}/packaging/INSTALL-ja.txt INSTALL-ja.txt)
dotw_package_text(${PROJECT_SOURCE_DIR}/packaging/INSTALL-en.txt INSTALL-en.txt)
dotw_package_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)
list(APPEND dotw_package_files "${PROJECT_SOURCE_DIR}/include/dotw_plugin.h=include/dotw_plugin.h")

# The zip is made by packaging/make-zip.cmake rather than CPack, whose archives carry each
# file's access and change times and its owner, and so differ from build to build.
find_program(DOTW_ZIP zip)
find_package(Git QUIET)
if(DOTW_ZIP)
  add_custom_target(package
    COMMAND ${CMAKE_COMMAND} -DZIP=${DOTW_ZIP} "-DGIT=${GIT_EXECUTABLE}"
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${PROJECT_BINARY_DIR}
            -DNAME=dotw-${PROJECT_VERSION}-windows-x86 "-DFILES=${dotw_package_files}"
            -P ${PROJECT_SOURCE_DIR}/packaging/make-zip.cmake
    DEPENDS dotw ${PROJECT_SOURCE_DIR}/packaging/make-zip.cmake
    COMMENT "Writing dotw-${PROJECT_VERSION}-windows-x86.zip and its .sha256"
    VERBATIM)
else()
  add_custom_target(package
    COMMAND ${CMAKE_COMMAND} -E echo "The package needs Info-ZIP's zip program (Debian: zip)."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
