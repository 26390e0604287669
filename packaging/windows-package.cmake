# The zip a user downloads, from the Windows build's `package` target:
#
#   dotw-<version>-windows-x86/
#     dotw.dll                the plug-in, the only file a user copies
#     INSTALL-ja.txt          install notes in Japanese
#     INSTALL-en.txt          install notes in English
#     LICENSE.txt             the licence
#     include/dotw_plugin.h   the interface, for people who write hosts
#
# and beside it dotw-<version>-windows-x86.zip.sha256, in the form `sha256sum -c` reads.
#
# The texts are kept in the repository as plain UTF-8 with LF line ends. In the zip every .txt
# starts with a UTF-8 byte-order mark and has CRLF line ends: without the mark, Notepad on a
# Japanese Windows reads the file as Shift_JIS and garbles every Japanese word. File names stay
# ASCII so that every unzip tool gets them right.

install(TARGETS dotw
  RUNTIME DESTINATION .
  PUBLIC_HEADER DESTINATION include)

string(ASCII 239 187 191 dotw_utf8_bom)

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
endfunction()

dotw_package_text(${PROJECT_SOURCE_DIR}/packaging/INSTALL-ja.txt INSTALL-ja.txt)
dotw_package_text(${PROJECT_SOURCE_DIR}/packaging/INSTALL-en.txt INSTALL-en.txt)
dotw_package_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "dotw-${PROJECT_VERSION}-windows-x86")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
