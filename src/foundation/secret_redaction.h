#pragma once
// Secret values in outside text (tool output, command lines, command errors): the value after a
// secret-bearing keyword (password, token, api-key, bearer ... and their "--" options; separated
// by "=", ":", white space, or a JSON / quoted key's colon), the password of "user:pass@host" and
// of curl's "-u user:pass" become "[redacted]", and so do the values of the shared secret forms
// below. Shared by every place that shows or stores such text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_monitoring {

// The text with every secret value replaced by "[redacted]"; nothing else changes (no trimming,
// line breaks kept). Linear in the length of the text, for any length.
std::string redactSecretValues(const std::string& text);

// Bytes [begin, end) of a text that hold one secret value.
struct SecretSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The secret forms that every redaction masks beside its own rules (the bundles count them under
// their own rule names). Each finder gives the values left to right, without overlaps, in time
// linear in the text; a quoted value is the text between its quotes on the same line, a bare one
// runs up to white space or a quote.
// The password of a URL with an empty user: "secret" in "redis://:secret@cache:6379".
std::vector<SecretSpan> emptyUserUrlPasswords(std::string_view text);
// The value of a key that ends in "_KEY", "_SECRET" or "SECRET" (any case) in "KEY=value" form,
// blanks around "=" allowed: "SECRET_KEY=value", "aws_secret_access_key = x". "PUBLIC_KEY_PATH=x"
// and "MONKEY=x" are no such keys.
std::vector<SecretSpan> secretKeyValues(std::string_view text);
// The value of "-p<value>" (the password option, written together with its value) in the
// arguments of mysql, mysqldump or mariadb (the program named alone or by a path), up to the end
// of the line or of the command (";", "|", "&"). "-p" alone (which asks for the password) and
// "-P3306" (the port) stay.
std::vector<SecretSpan> mysqlPasswordOptions(std::string_view text);
// The text with every span (ascending, not overlapping) replaced by "[redacted]".
std::string maskSecretSpans(std::string_view text, const std::vector<SecretSpan>& spans);

}  // namespace kelvo_monitoring
