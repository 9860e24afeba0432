#include "pkg/hookwire/event.h"

#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "pkg/hookwire/wire_json.h"

namespace tovra::hookwire {

namespace {

using json::Omit;

void WriteCommandWord(json::Writer& w, const CommandWord& c) {
  w.BeginObject();
  w.StringField("prog", c.prog);
  wire::StringList(w, "argv", c.argv, Omit::kNever);
  wire::StringList(w, "wrappers", c.wrappers, Omit::kEmpty);
  w.StringField("origin", c.origin);
  w.IntField("depth", c.depth);
  wire::StringList(w, "env", c.env, Omit::kEmpty);
  w.IntField("pipe", c.pipe, Omit::kEmpty);
  w.IntField("stage", c.stage, Omit::kEmpty);
  w.EndObject();
}

void WriteResolvedProgram(json::Writer& w, const ResolvedProgram& r) {
  w.BeginObject();
  w.IntField("word", r.word);
  w.StringField("typed", r.typed);
  w.StringField("resolved", r.resolved);
  w.EndObject();
}

// A decoder's field table is the same for every frame: each thread builds it
// once over a value of its own, and a record is moved into that value,
// decoded there and moved back (as if decoded in place). A decode that
// reaches the same table again (none does) builds its own.
template <class T>
class BoundFields {
 public:
  BoundFields(std::string record, void (*bind)(json::Fields&, T*))
      : record_(std::move(record)), bind_(bind), fields_(record_) {
    bind_(fields_, &value_);
  }
  // decode(fields) with the fields bound to out.
  template <class Decode>
  Status Run(T* out, Decode&& decode) {
    if (busy_) {
      json::Fields f(record_);
      bind_(f, out);
      return decode(f);
    }
    busy_ = true;
    value_ = std::move(*out);
    Status st = decode(fields_);
    *out = std::move(value_);
    busy_ = false;
    return st;
  }

 private:
  std::string record_;
  void (*bind_)(json::Fields&, T*);
  T value_{};
  json::Fields fields_;
  bool busy_ = false;
};

void BindCommandWord(json::Fields& f, CommandWord* out) {
  f.String("prog", &out->prog)
      .StringList("argv", &out->argv)
      .StringList("wrappers", &out->wrappers)
      .String("origin", &out->origin)
      .Int("depth", &out->depth)
      .StringList("env", &out->env)
      .Int("pipe", &out->pipe)
      .Int("stage", &out->stage);
}

Status DecodeCommandWordAt(const json::Value& v, const std::string& path, CommandWord* out) {
  thread_local BoundFields<CommandWord> bound("CommandWord", BindCommandWord);
  return bound.Run(out, [&](const json::Fields& f) { return f.DecodeAt(v, path); });
}

void BindResolvedProgram(json::Fields& f, ResolvedProgram* out) {
  f.Int("word", &out->word).String("typed", &out->typed).String("resolved", &out->resolved);
}

Status DecodeResolvedProgramAt(const json::Value& v, const std::string& path, ResolvedProgram* out) {
  thread_local BoundFields<ResolvedProgram> bound("ResolvedProgram", BindResolvedProgram);
  return bound.Run(out, [&](const json::Fields& f) { return f.DecodeAt(v, path); });
}

}  // namespace

Result<std::string> MarshalCommandWord(const CommandWord& c) {
  json::Writer w;
  WriteCommandWord(w, c);
  return w.Finish();
}

Status DecodeCommandWord(const json::Value& v, CommandWord* out) {
  return DecodeCommandWordAt(v, "CommandWord", out);
}

Result<std::string> MarshalEvent(const Event& e) {
  json::Writer w;
  w.BeginObject();
  w.StringField("v", e.version);
  w.StringField("platform", e.platform);
  w.StringField("session_id", e.session_id);
  w.IntField("parent_pid", e.parent_pid);
  w.IntField("self_pid", e.self_pid);
  w.StringField("ts", wire::TimeText(e.ts));
  w.StringField("tool_name", e.tool_name);
  w.RawField("tool_input", e.tool_input, Omit::kEmpty);
  wire::StringList(w, "canonical_paths", e.canonical_paths, Omit::kEmpty);
  wire::StringList(w, "inferred_paths", e.inferred_paths, Omit::kEmpty);
  w.StringField("declared_command", e.declared_command, Omit::kEmpty);
  w.StringField("cwd", e.cwd, Omit::kEmpty);
  w.StringField("home", e.home, Omit::kEmpty);
  w.StringField("project_dir", e.project_dir, Omit::kEmpty);
  w.StringField("user", e.user, Omit::kEmpty);
  w.StringField("decision", e.decision);
  w.StringField("block_reason", e.block_reason, Omit::kEmpty);
  w.StringField("phase", e.phase, Omit::kEmpty);
  w.StringField("pid_scope", e.pid_scope, Omit::kEmpty);
  wire::StringList(w, "truncated", e.truncated, Omit::kEmpty);
  w.StringField("tool_use_id", e.tool_use_id, Omit::kEmpty);
  w.StringField("generation_id", e.generation_id, Omit::kEmpty);
  w.IntField("turn_index", e.turn_index, Omit::kEmpty);
  w.StringField("tool_output", e.tool_output, Omit::kEmpty);
  if (e.exit_code) w.IntField("exit_code", *e.exit_code);
  w.IntField("duration_ms", e.duration_ms, Omit::kEmpty);
  w.StringField("model", e.model, Omit::kEmpty);
  w.StringField("model_id", e.model_id, Omit::kEmpty);
  w.StringField("agent_text", e.agent_text, Omit::kEmpty);
  w.StringField("user_prompt", e.user_prompt, Omit::kEmpty);
  w.StringField("transcript_path", e.transcript_path, Omit::kEmpty);
  w.IntField("input_tokens", e.input_tokens, Omit::kEmpty);
  w.IntField("output_tokens", e.output_tokens, Omit::kEmpty);
  w.StringField("harness_agent_id", e.harness_agent_id, Omit::kEmpty);
  w.StringField("harness_agent_type", e.harness_agent_type, Omit::kEmpty);
  w.StringField("permission_mode", e.permission_mode, Omit::kEmpty);
  w.StringField("error_message", e.error_message, Omit::kEmpty);
  w.StringField("failure_type", e.failure_type, Omit::kEmpty);
  w.BoolField("is_interrupt", e.is_interrupt, Omit::kEmpty);
  w.RawField("edit_diff", e.edit_diff, Omit::kEmpty);
  w.StringField("kind", e.kind, Omit::kEmpty);
  w.IntField("hold_budget_ms", e.hold_budget_ms, Omit::kEmpty);
  if (!e.command_words.empty()) {
    w.Key("command_words");
    w.BeginArray();
    for (const auto& c : e.command_words) WriteCommandWord(w, c);
    w.EndArray();
  }
  wire::StringList(w, "shell_opaque", e.shell_opaque, Omit::kEmpty);
  w.StringField("command_words_status", e.command_words_status, Omit::kEmpty);
  w.StringField("command_words_sha256", e.command_words_sha256, Omit::kEmpty);
  if (!e.resolved_programs.empty()) {
    w.Key("resolved_programs");
    w.BeginArray();
    for (const auto& r : e.resolved_programs) WriteResolvedProgram(w, r);
    w.EndArray();
  }
  w.BoolField("resolved_programs_truncated", e.resolved_programs_truncated, Omit::kEmpty);
  w.EndObject();
  return w.Finish();
}

namespace {

void BindEvent(json::Fields& f, Event* e) {
  f.String("v", &e->version)
      .String("platform", &e->platform)
      .String("session_id", &e->session_id)
      .Int("parent_pid", &e->parent_pid)
      .Int("self_pid", &e->self_pid)
      .Custom("ts",
              [e](const json::Value& x, const std::string& path) { return wire::DecodeTime(x, path, &e->ts); })
      .String("tool_name", &e->tool_name)
      .Raw("tool_input", &e->tool_input)
      .StringList("canonical_paths", &e->canonical_paths)
      .StringList("inferred_paths", &e->inferred_paths)
      .String("declared_command", &e->declared_command)
      .String("cwd", &e->cwd)
      .String("home", &e->home)
      .String("project_dir", &e->project_dir)
      .String("user", &e->user)
      .String("decision", &e->decision)
      .String("block_reason", &e->block_reason)
      .String("phase", &e->phase)
      .String("pid_scope", &e->pid_scope)
      .StringList("truncated", &e->truncated)
      .String("tool_use_id", &e->tool_use_id)
      .String("generation_id", &e->generation_id)
      .Int("turn_index", &e->turn_index)
      .String("tool_output", &e->tool_output)
      .OptInt("exit_code", &e->exit_code)
      .Int("duration_ms", &e->duration_ms)
      .String("model", &e->model)
      .String("model_id", &e->model_id)
      .String("agent_text", &e->agent_text)
      .String("user_prompt", &e->user_prompt)
      .String("transcript_path", &e->transcript_path)
      .Int("input_tokens", &e->input_tokens)
      .Int("output_tokens", &e->output_tokens)
      .String("harness_agent_id", &e->harness_agent_id)
      .String("harness_agent_type", &e->harness_agent_type)
      .String("permission_mode", &e->permission_mode)
      .String("error_message", &e->error_message)
      .String("failure_type", &e->failure_type)
      .Bool("is_interrupt", &e->is_interrupt)
      .Raw("edit_diff", &e->edit_diff)
      .String("kind", &e->kind)
      .Int("hold_budget_ms", &e->hold_budget_ms)
      .Custom("command_words", wire::RecordList<CommandWord>(&e->command_words, "list of command words",
                                                             DecodeCommandWordAt))
      .StringList("shell_opaque", &e->shell_opaque)
      .String("command_words_status", &e->command_words_status)
      .String("command_words_sha256", &e->command_words_sha256)
      .Custom("resolved_programs", wire::RecordList<ResolvedProgram>(
                                       &e->resolved_programs, "list of resolved programs", DecodeResolvedProgramAt))
      .Bool("resolved_programs_truncated", &e->resolved_programs_truncated);
}

}  // namespace

Status DecodeEvent(const json::Value& v, Event* e) {
  thread_local BoundFields<Event> bound("Event", BindEvent);
  return bound.Run(e, [&](const json::Fields& f) { return f.Decode(v); });
}

Status UnmarshalEvent(std::string_view body, Event* out) {
  return wire::Unmarshal(body, [out](const json::Value& v) { return DecodeEvent(v, out); });
}

}  // namespace tovra::hookwire
