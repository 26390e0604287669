/* The book in the page: dotw-preview's batch, cut where the page's workers meet.
 *
 * A book is made by the page in three kinds of call, each kind in a worker of its own, each
 * worker its own module instance with its own memory and no threads:
 *
 *   1. dotw_book_plan: the pages, as the tool pairs and orders them;
 *   2. dotw_book_page, once for each page, in as many workers as there is room for: the page
 *      rendered as the tool's batch renders it, handed back as a blob of bytes;
 *   3. dotw_book_begin, dotw_book_add for every page's blob (in any order), dotw_book_end: the
 *      book's outputs written, the tool's lines about them said.
 *
 * argv, for every call: the tool's own command line for the whole book, without the program's
 * name, e.g.
 *   --mode blend --bilevel --base-dir pages --pdf book/book.pdf --contact-sheet book/sheet.png
 *   [--bleed MM] [--trim SIZE] tones
 * parsed by the tool's own parse_command_line, so that pairing by stem, the natural order and
 * pages of a base without a layer are the tool's. The same argv in every call: the page's
 * workers and the book's worker must see the same files.
 *
 * With SOURCE_DATE_EPOCH set (in the book's worker), the PDF and the contact sheet are byte for
 * byte what dotw-preview writes for the same command line; the lines are the ones it prints.
 *
 * Every string is UTF-8. What a function returns is freed with free(). Nothing is kept between
 * calls but the book of dotw_book_begin, until dotw_book_end, and, for dotw_book_page, the
 * pages' headers read for the last command line it was given (a worker renders page after page
 * of one book; the pictures must not change under it).
 */
#ifndef DOTW_BOOK_MODULE_H
#define DOTW_BOOK_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The book's pages, in their order:
 *   {"ok":true,"pages":[{"name":"p1","layer":"tones/p1.png","base":"pages/p1.png"},...]}
 * ("layer" "" for a base without a layer, "base" "" for a layer without a base), or
 *   {"ok":false,"lines":"dotw-preview: ...\n"}
 * with the tool's own words. Null only when out of memory. */
char* dotw_book_plan(int argc, const char* const* argv);

/* In a page's worker: page `index` (from 0, in the plan's order) rendered exactly as the tool's
 * batch renders it, as a blob of `*size` bytes for dotw_book_add. A page that failed is a blob
 * that says so, with its lines. Null only when out of memory. */
unsigned char* dotw_book_page(int argc, const char* const* argv, int index, size_t* size);

/* In the book's worker: the book begun, its outputs (--pdf, --contact-sheet) opened. `*lines`
 * (when `lines` is not null) is set to what the tool prints before the pages: on failure the
 * reason, and then the book is null. */
void* dotw_book_begin(int argc, const char* const* argv, char** lines);

/* Page `index`'s blob, in any order: 1, or 0 when the blob is damaged, not this page's, or the
 * page is in already. The blob stays the caller's. */
int dotw_book_add(void* book, int index, const unsigned char* blob, size_t size);

/* The book finished, its outputs written; frees `book`. Pages never added fail.
 *   {"ok":true,"lines":"...every line the tool prints after the pages...",
 *    "findings":[{"pages":["p3","p7"],"text":"..."}],
 *    "pages":[{"name":"p1","ok":true,"lines":"..."},...]}
 * "ok" as the tool's exit status 0. Null only when out of memory. */
char* dotw_book_end(void* book);

#ifdef __cplusplus
}
#endif

#endif
