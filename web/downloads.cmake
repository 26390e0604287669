# Copies the release's zip and its .sha256 from the Windows build into the site's downloads/,
# run at every build of the page by the target dotw_web_downloads (web/CMakeLists.txt):
#
#   cmake -DFROM=<the Windows build folder> -DTO=<site>/downloads -DNAME=dotw-<version>-windows-x86
#         -P downloads.cmake
#
# The folder then holds what the Windows build holds: both files when it has made them, else
# neither (a copy left from an earlier build is removed, so that the site never offers a zip
# its build folder no longer has). Without them the page marks its zip link as missing.
cmake_minimum_required(VERSION 3.25)

set(zip "${FROM}/${NAME}.zip")
set(sum "${FROM}/${NAME}.zip.sha256")
file(MAKE_DIRECTORY "${TO}")
if(EXISTS "${zip}" AND EXISTS "${sum}")
  file(COPY_FILE "${zip}" "${TO}/${NAME}.zip" ONLY_IF_DIFFERENT)
  file(COPY_FILE "${sum}" "${TO}/${NAME}.zip.sha256" ONLY_IF_DIFFERENT)
else()
  file(REMOVE "${TO}/${NAME}.zip" "${TO}/${NAME}.zip.sha256")
  message(STATUS "No ${NAME}.zip and .sha256 in ${FROM}: the site's downloads/ stays empty "
                 "(cmake --preset windows-x86 && cmake --build --preset windows-x86-package makes them)")
endif()
