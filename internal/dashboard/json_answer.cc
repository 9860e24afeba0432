#include "internal/dashboard/json_answer.h"

#include "internal/json/writer.h"

namespace tovra::dashboard {

void WriteJSON(ResponseWriter& w, int status, std::string_view encoded) {
  w.SetHeader("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  w.Write(encoded);
  w.Write("\n");
}

std::string ErrorObject(std::string_view message) {
  json::Writer jw;
  jw.BeginObject();
  jw.StringField("error", message);
  jw.EndObject();
  auto text = jw.Finish();
  return text ? std::move(*text) : std::string(R"({"error":"internal error"})");
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, ErrorObject(message));
}

void WritePlain(ResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", kPlainContentType);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
  w.Write("\n");
}

}  // namespace tovra::dashboard
