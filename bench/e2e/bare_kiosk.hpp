// The least a kiosk can do for a scan, as a floor for the real one: read the
// chip code and Enter from its terminal, post it with libcurl on a kept
// connection, write the verdict's text. It runs behind the same kind of
// pseudo-terminal, with the same pause between scans, so what the real kiosk
// adds over it is the kiosk's own work and nothing of the machine's.
#pragma once

#include <string>

namespace vantry::bench {

// Runs until Esc: "Scan your tag..." when ready, "CHECKED IN <name>" for a
// verdict, which stays for 5 s like the kiosk's card.
int bareKioskMain(const std::string& url);

}  // namespace vantry::bench
