// The renderer: graph instances are pushed into it, run submits what was
// pushed as a render job, and one render thread of its own links, feeds and
// runs the engine. Results reach the output instances through their render
// tokens.
//
// One thread drives a renderer (every public operation); the render thread
// runs beside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "dovavavad/framework/callbacks.h"
#include "dovavavad/framework/engine.h"
#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/graph_state.h"
#include "dovavavad/framework/memory.h"
#include "dovavavad/framework/render_job.h"

namespace DovavavadAir {

class RendererImpl;

class Renderer {
 public:
  enum RunFlags : uint32_t {
    RunNoWait = 1,         // return once submitted
    RunSupersede = 2,      // re-create unfinished jobs without the outputs the new job renders
    RunPriority = 4,       // re-create unfinished jobs behind the new job
    RunKeepComputing = 8,  // with 2 or 4: leave the job being computed alone
  };

  // A null library keeps the engine library linked to the program.
  explicit Renderer(const RenderOptions& options, void* library = nullptr);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  bool push(GraphInstance& instance);
  void push(const Vector<std::shared_ptr<GraphInstance>>& instances);
  // The new job's uid, or 0 when nothing was pushed to render.
  uint32_t run(uint32_t flags = 0, uint64_t userData = 0);
  bool cancel(uint32_t jobUid);
  bool cancelAll();
  bool isPending(uint32_t jobUid) const;
  void hold();
  void resume();
  void flush();
  void restoreRenderStates();
  void setOptions(const RenderOptions& options);
  void setRenderCallbacks(RenderCallbacks* callbacks);
  bool switchEngineLibrary(void* library);
  Details::EngineVersion getCurrentVersion() const;
  // Uids of jobs that ended because the engine stopped making progress on
  // them (their missing outputs have no result); the list is emptied.
  Vector<uint32_t> takeFailedJobs();

  RendererImpl& impl() { return *mImpl; }

 private:
  UniquePtr<RendererImpl> mImpl;
};

class RendererImpl {
 public:
  RendererImpl(const RenderOptions& options, void* library);
  ~RendererImpl();
  RendererImpl(const RendererImpl&) = delete;
  RendererImpl& operator=(const RendererImpl&) = delete;

  bool push(GraphInstance& instance);
  uint32_t run(uint32_t flags, uint64_t userData);
  bool cancel(uint32_t jobUid);
  bool isPending(uint32_t jobUid) const;
  void hold();
  void resume();
  void flush();
  void setOptions(const RenderOptions& options);
  bool switchEngineLibrary(void* library);
  Vector<uint32_t> takeFailedJobs();

  // One pass over the render chain from job: the next job to start from
  // (null at the end of the chain). Render thread.
  RenderJob* processJob(RenderJob* job);
  // Frees completed jobs, never the one the render loop stands on.
  void cleanup();
  // The render loop on a host's thread; returns when there is no work.
  static void renderProcess(void* renderer);

  States states;
  Details::Engine engine;
  std::deque<UniquePtr<RenderJob>, aligned_allocator<UniquePtr<RenderJob>>> jobs;
  Vector<UniquePtr<RenderJob>> copies;  // re-created by cancellations; reachable through the chain only
  std::atomic<RenderJob*> currentJob{nullptr};
  // The last job the render loop marked complete in its current pass.
  std::atomic<RenderJob*> passEnd{nullptr};
  std::atomic<uint32_t> renderState{0};
  std::atomic<bool> held{false};
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> optionsChanged{false};
  std::atomic<bool> exitRequested{false};
  std::atomic<bool> callerWaiting{false};
  bool launched = false;
  std::condition_variable wakeRender;
  std::condition_variable renderIdle;
  mutable std::mutex stateMutex;
  std::thread thread;
  RenderCallbacks* renderCallbacks = nullptr;
  uint32_t lastJobUid = 0;

 private:
  static void renderThread(RendererImpl* renderer);
  void renderLoop(bool keepWaiting);
  // Under stateMutex; true when the caller must launch a loop after
  // unlocking.
  bool wakeupRenderLocked();
  void launchRender();
  void waitRender();
  void exitRender();
  bool cancelChainLocked(RenderJob* from);
  // A pass that changed nothing of the chain from job on.
  uint64_t progressMark(RenderJob* job) const;

  std::mutex failedMutex;
  Vector<uint32_t> failedJobs;
};

}  // namespace DovavavadAir
