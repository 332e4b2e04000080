// The trace line of one negotiation event or command.
#include "network/trace/trace.h"

#include "network/output/output.h"
#include "network/session/state.h"

namespace korvind {

void trace_option(const char *message, unsigned code) {
    const char *name = option_or_command_name(code);
    if (name != nullptr)
        net_out_printf("%s %s\r\n", message, name);
    else
        net_out_printf("%s %d\r\n", message, static_cast<int>(code));
}

}  // namespace korvind
