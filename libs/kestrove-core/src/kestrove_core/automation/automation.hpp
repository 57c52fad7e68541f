// Automation rule fingerprint: the value the rule table keeps unique so that the same rule
// (conditions, action, action parameters) is stored once however its JSON was written.
#pragma once

#include <string>
#include <string_view>

namespace kestrove_core::automation {

// 64 lower-case hex digits: SHA-256 of canonical(conditions) "\n" action "\n"
// canonical(action_params), where canonical() is the compact, member-sorted JSON of a
// text that parses, or else the text trimmed of white space. The action is used as given.
std::string rule_fingerprint(std::string_view conditions, std::string_view action,
                             std::string_view action_params);

}  // namespace kestrove_core::automation
