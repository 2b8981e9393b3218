/*
 * Formats command-argument errors as "invalid args `key` for command `cmd`: message"; a missing
 * key gets a fixed message.
 */
#include "shell/shell.h"

namespace pixmill::shell {

std::string argument_error(std::string_view key, std::string_view command, std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(message);
}

// For key settings and command save_settings, the result names both twice: once in the frame, once
// in the message.
std::string missing_argument_error(std::string_view key, std::string_view command) {
    return argument_error(key, command,
                          "command " + std::string(command) + " missing required key " + std::string(key));
}

}  // namespace pixmill::shell
