# dotw-preview's source files by role, in one place: the tool's own build (CMakeLists.txt here)
# and the page's WebAssembly modules (web/CMakeLists.txt) are compiled from these same lists.
# Paths are relative to tools/preview; DOTW_PREVIEW_DIR is this folder.
set(DOTW_PREVIEW_DIR ${CMAKE_CURRENT_LIST_DIR})

# Reading pictures: the reader interface, where a picture's bytes come from, the readers'
# table (one record per format: its sniffing, header and opening), every reason a reader gives
# in one list by key, the readers, the TIFF reader's decode paths around their shared core,
# pictures stood upright, the pages of a TIFF, and the files and budgets they need.
set(DOTW_PREVIEW_READING_SOURCES
  formats/picture.hpp formats/open_picture.cpp formats/memory_picture.cpp
  formats/source.cpp formats/source.hpp formats/loaders.cpp formats/loaders.hpp
  formats/reasons.cpp formats/reasons.hpp
  formats/png_reader.cpp formats/png_reader.hpp
  formats/tiff_reader.cpp formats/tiff_reader.hpp
  formats/tiff_client.cpp formats/tiff_client.hpp
  formats/tiff_layout.cpp formats/tiff_layout.hpp formats/tiff_scanlines.cpp
  formats/tiff_inflate.cpp formats/tiff_bottom_up.cpp formats/tiff_rgba.cpp
  formats/tiff_fax.cpp formats/tiff_fax.hpp formats/tiff_ojpeg.cpp
  formats/jpeg_reader.cpp formats/jpeg_reader.hpp
  formats/orientation.cpp formats/orientation.hpp
  formats/page_count.cpp formats/page_count.hpp
  formats/checksum.cpp formats/checksum.hpp
  files/io.cpp files/io.hpp files/path.cpp files/path.hpp
  files/spool_file.cpp files/spool_file.hpp
  files/memory_budget.cpp files/memory_budget.hpp)

# Writing: the formats' table, the band codec and file assemblers, PNG and TIFF writers, the
# book's PDF (its pages; the document itself is the PDF module's, pdf_document.cpp), and the
# output file with its safety rules.
set(DOTW_PREVIEW_WRITING_SOURCES
  formats/png_writer.cpp formats/tiff_writer.cpp
  formats/band_codec.cpp formats/band_codec.hpp formats/output_format.cpp formats/output_format.hpp
  formats/pixel_form.cpp formats/pixel_form.hpp
  formats/deflater.cpp formats/deflater.hpp
  formats/png_filters.cpp formats/png_filters.hpp
  formats/pdf_writer.cpp formats/pdf_writer.hpp formats/pdf_document.hpp formats/pdf_page_writer.cpp
  files/output_file.cpp files/output_file.hpp files/byte_sink.hpp files/threads.hpp
  files/same_file.cpp files/same_file.hpp)

# Rendering: the band scheduler and the page sinks, the compositor around the plug-in, the
# policies that choose the output's form and the thread counts, the chart; for a book, pure
# black-and-white pages, the contact sheet, the pages agreeing, the preflight.
set(DOTW_PREVIEW_RENDERING_SOURCES
  render/pipeline.cpp render/pipeline.hpp render/band_scheduler.cpp render/band_scheduler.hpp
  render/page_sinks.cpp render/page_sinks.hpp
  render/compositor.cpp render/compositor.hpp
  render/output_policy.cpp render/output_policy.hpp
  render/threads_policy.cpp render/threads_policy.hpp
  render/chart.cpp render/chart.hpp
  render/bilevel.cpp render/bilevel.hpp
  render/contact_sheet.cpp render/contact_sheet.hpp
  render/page_agreement.cpp render/page_agreement.hpp render/book_options.hpp
  render/preflight.cpp render/preflight.hpp)

# The command line (the arguments into one checked plan, the pages' files, the help text) and
# running the plan (a page job, the batch's ordered pool of page workers, its signals, its
# book's outputs, the book's assembly around its pages (a page rendered apart, as a blob, in the
# page's workers), its summary, the plug-in's catalogue).
set(DOTW_PREVIEW_RUNNING_SOURCES
  command_line/command_line.cpp command_line/command_line.hpp
  command_line/page_files.cpp command_line/page_files.hpp
  command_line/help.cpp command_line/help.hpp
  run/run_plan.cpp run/run_plan.hpp
  run/page_job.cpp run/page_job.hpp
  run/batch.cpp run/batch.hpp
  run/ordered_pool.cpp run/ordered_pool.hpp
  run/batch_signals.cpp run/batch_signals.hpp
  run/book_run.cpp run/book_run.hpp run/book_assembly.cpp run/book_assembly.hpp
  run/page_blob.cpp run/page_blob.hpp
  run/preflight_run.cpp run/preflight_run.hpp
  run/summary.cpp run/summary.hpp
  run/catalogue.cpp run/catalogue.hpp)

# The program's process: its arenas and thread stacks kept small (glibc's).
set(DOTW_PREVIEW_PROCESS_SOURCES files/process_limits.cpp files/process_limits.hpp)

# ISA-L's deflate, inflate and checksums, where the build has them.
set(DOTW_PREVIEW_ISAL_SOURCES formats/png_idat.cpp formats/png_idat.hpp)

foreach(group READING WRITING RENDERING RUNNING PROCESS ISAL)
  list(TRANSFORM DOTW_PREVIEW_${group}_SOURCES PREPEND ${DOTW_PREVIEW_DIR}/)
endforeach()
