# cmake -DBUILD=<libtiff's build folder> -P tiff_codecs.cmake: fails, naming them, when libtiff's
# configuration left out any of the codecs Debian's libtiff has (a library it did not find is
# otherwise only a line of its configure log, and the page would refuse those files).
foreach(header tif_config.h tiffconf.h)
  file(READ ${BUILD}/libtiff/${header} text)
  string(APPEND config "${text}")
endforeach()
set(missing)
foreach(codec LIBDEFLATE JBIG LERC LZMA WEBP ZSTD)
  if(NOT config MATCHES "\n#define ${codec}_SUPPORT")
    list(APPEND missing ${codec})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "libtiff was configured without ${missing}: see its configure log")
endif()
