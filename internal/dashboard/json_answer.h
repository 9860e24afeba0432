// The local API's JSON answers: Content-Type "application/json", the status,
// then one JSON value and a newline. Error answers are {"error": text}.
#pragma once

#include <string>
#include <string_view>

#include "internal/dashboard/http.h"

namespace tovra::dashboard {

inline constexpr std::string_view kJSONContentType = "application/json";
inline constexpr std::string_view kPlainContentType = "text/plain; charset=utf-8";

// encoded is one JSON value as the JSON writer made it (HTML-safe).
void WriteJSON(ResponseWriter& w, int status, std::string_view encoded);
// {"error": message}.
void WriteJSONError(ResponseWriter& w, int status, std::string_view message);
// {"error": message} as one JSON text, without the newline.
std::string ErrorObject(std::string_view message);
// A plain-text answer with "X-Content-Type-Options: nosniff"; the body gets
// its newline here.
void WritePlain(ResponseWriter& w, int status, std::string_view body);

}  // namespace tovra::dashboard
