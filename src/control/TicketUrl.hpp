#pragma once

#include <string>
#include <string_view>

namespace virerud::control {

// A ticket's QR content may be a link carrying the ticket identifier in its "ticket_id" query
// parameter; returns that identifier, or the text unchanged when there is none.
std::string TrimTicketIDFromURL(std::string_view raw);

}  // namespace virerud::control
