/*
 * Redacts before shortening, so the cut cannot separate a keyword from its value, and raises small
 * limits to 3 because maxChars - 3 is unsigned.
 */
#include "checks/check_text_redaction.h"

#include "checks/check_helpers.h"
#include "foundation/secret_redaction.h"

namespace kelvo_monitoring {

std::string redactCheckText(std::string text, std::size_t maxChars) {
    if (maxChars < 3) maxChars = 3;
    text = redactSecretValues(trimCopy(text));
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (text.size() > maxChars) {
        text.resize(maxChars - 3);
        text += "...";
    }
    return text;
}

}  // namespace kelvo_monitoring
