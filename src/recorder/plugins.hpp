// Plugins: the companion package's definitions of calls that become domain records (a web
// request and response, the start and end of a test), loaded once per front-end object and run for
// the events of matching code.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/poison_mutex.hpp"
#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "config/filters.hpp"
#include "msgpack/buffer.hpp"
#include "frames/event_kinds.hpp"
#include "values/state.hpp"

namespace tarn {

// The call-site snapshot of a thread: at most two (frame, frame id) pairs, older first.
using CallSiteFrames = std::vector<std::pair<Ref, std::string>>;

struct PluginRecord {
  std::string type;  // the record's "type"
  ByteBuf bytes;     // one MessagePack map
  std::vector<std::uint32_t> value_ids;  // value-table entries the record refers to
};

class PluginProcessor {
 public:
  // The processor of one plugin definition (a dict), whose processors share `context`. Throws
  // PyErrSet.
  PluginProcessor(PyObject* entry, const Ref& context, std::optional<std::uint64_t> budget);

  // Whether this processor applies to code from `filename` (its path fragment occurs in it).
  bool applies_to(std::string_view filename) const { return path_fragment_->occurs_in(filename); }
  std::string_view path_fragment() const noexcept { return path_fragment_->pattern(); }

  // Asks the plugin's "call" callable (none: every event). Throws PyErrSet.
  bool matches_event(PyObject* frame, FrameEvent event, PyObject* arg);

  // Builds the event's record; nothing when the event is not in the processor's event list.
  // Takes the snapshot over. Throws PyErrSet.
  std::optional<PluginRecord> process(PyObject* frame, FrameEvent event, PyObject* arg,
                                      CallSiteFrames call_site_frames, bool lightweight_repr);

  // Forgets the frame's plugin id (its final exit has been processed), or every frame's (recording
  // stopped).
  void forget_frame(PyObject* frame) noexcept;
  void forget_frames() noexcept;
  std::size_t frame_count() { return frame_ids_.lock()->size(); }
  // The garbage collector's view of the processor's Python references.
  int traverse(visitproc visit, void* arg) const;

  const std::string& record_type(FrameEvent event) const noexcept { return types_[static_cast<std::size_t>(event)]; }
  const std::optional<std::string>& subtype() const noexcept { return subtype_; }
  PyObject* context() const noexcept { return context_.get(); }

 private:
  std::string plugin_frame_id(FrameEvent event, PyObject* frame);
  ByteBuf encode_record(PyObject* record, bool lightweight_repr);

  std::optional<std::uint64_t> value_budget_;  // absent: unlimited
  std::unique_ptr<Finder> path_fragment_;
  // Plugin frame id per frame object (address), set at entering events.
  GilLocked<boost::unordered_flat_map<std::uintptr_t, std::string, PtrHash>> frame_ids_{LockRank::PluginFrameIds, "plugin frame ids mutex"};
  std::string types_[kFrameEventKinds];  // each event kind's record type
  std::optional<std::string> subtype_;
  std::optional<std::vector<std::string>> events_;
  Ref context_;  // owned; shared by the processors of one plugin entry
  std::shared_ptr<const SerializerState> serializer_;
  Ref call_;     // owned, may be empty
  Ref process_;  // owned, may be empty
};

// Code name to its processors, in loading order.
using PluginProcessors = std::vector<std::unique_ptr<PluginProcessor>>;
using PluginMap = boost::unordered_flat_map<std::string, PluginProcessors>;

// A recorder's plugins, loaded once while it is built. Its lock guards the map; the map never
// changes once loaded, so a list of processors found under it stays valid without it (they call
// into Python, which no lock may be held across).
class Plugins {
 public:
  // Loads the configuration's plugins (see load_plugins).
  void load(PyObject* config);
  // The processors of `co_name`, or null.
  const PluginProcessors* processors_of(const std::string& co_name);
  // Runs `f(map)` with the map held; `f` runs no Python code.
  template <class F>
  void read(F&& f) {
    f(std::as_const(*map_.lock()));
  }
  // Recording stopped: every processor forgets its frames' ids. Not waited for: this may run inside
  // a processor's callable (a signal handler that stops recording); ids left now still go at their
  // frames' final exits.
  void forget_frames_unless_busy() noexcept;
  // The frames the processors keep ids of.
  std::size_t frame_count();
  // The garbage collector's view of the processors' Python references; never waits.
  int traverse(visitproc visit, void* arg);

 private:
  GilLocked<PluginMap> map_{LockRank::Plugins, "default_include_frames mutex"};
};

// Calls tarn.plugins.load_plugin_data(config) and builds the processors. `config` is the
// configuration dictionary itself. Throws PyErrSet (bad definitions) or Panic (a broken companion
// package).
PluginMap load_plugins(PyObject* config);

}  // namespace tarn
