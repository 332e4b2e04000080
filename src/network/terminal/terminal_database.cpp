// The terminal database, reached through the termcap interface of the terminfo library.
// The library is loaded when a client first names a type, not when the daemon starts:
// most of a session never needs it, and a client that refuses to name its terminal never
// makes the daemon pay for loading it.
#include <dlfcn.h>

#include "common/channel.h"
#include "common/common.h"
#include "network/terminal/terminal.h"

namespace korvind {

namespace {

using TgetentFunction = int (*)(char *, const char *);

TgetentFunction tgetent_function = nullptr;
bool library_tried = false;

}  // namespace

void load_terminal_database() {
    if (library_tried) return;
    library_tried = true;
    // By its soname only, from the system's library path, like a linked library.
    void *library = dlopen(KORVIND_TINFO_SONAME, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return;
    tgetent_function = reinterpret_cast<TgetentFunction>(dlsym(library, "tgetent"));
}

int terminal_database_entry(const char *name) {
    load_terminal_database();
    if (tgetent_function == nullptr) return -1;  // no library: as if it had no database
    char entry[2048];
    return tgetent_function(entry, name);
}

}  // namespace korvind
