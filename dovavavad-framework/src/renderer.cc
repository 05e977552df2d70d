/*
 * Runs render jobs on a separate loop while the driving thread goes on pushing. Renderer forwards
 * to RendererImpl, whose run links the open job behind the current chain and wakes the loop; the
 * loop takes one pass at a time through processJob and moves currentJob forward. stateMutex guards
 * the chain and renderState, which is 0 without a loop, 1 while it sleeps and 2 while it works.
 * Finished jobs are freed by cleanup on the driving thread, and only once the loop has let go of
 * them.
 */
#include "dovavavad/framework/renderer.h"

#include <optional>

namespace DovavavadAir {

// ---- Renderer ----

Renderer::Renderer(const RenderOptions& options, void* library) : mImpl(makeUnique<RendererImpl>(options, library)) {}

Renderer::~Renderer() = default;

bool Renderer::push(GraphInstance& instance) { return mImpl->push(instance); }

void Renderer::push(const Vector<std::shared_ptr<GraphInstance>>& instances) {
  for (const std::shared_ptr<GraphInstance>& instance : instances) mImpl->push(*instance);
}

uint32_t Renderer::run(uint32_t flags, uint64_t userData) { return mImpl->run(flags, userData); }
bool Renderer::cancel(uint32_t jobUid) { return mImpl->cancel(jobUid); }
bool Renderer::cancelAll() { return mImpl->cancel(0); }
bool Renderer::isPending(uint32_t jobUid) const { return mImpl->isPending(jobUid); }
void Renderer::hold() { mImpl->hold(); }
void Renderer::resume() { mImpl->resume(); }
void Renderer::flush() { mImpl->flush(); }
void Renderer::restoreRenderStates() { mImpl->engine.restoreRenderStates(); }
void Renderer::setOptions(const RenderOptions& options) { mImpl->setOptions(options); }
// A job takes the callbacks pointer when it is created, so jobs that already exist keep the
// earlier one.
void Renderer::setRenderCallbacks(RenderCallbacks* callbacks) { mImpl->renderCallbacks = callbacks; }
bool Renderer::switchEngineLibrary(void* library) { return mImpl->switchEngineLibrary(library); }
Details::EngineVersion Renderer::getCurrentVersion() const { return mImpl->engine.getVersion(); }
Vector<uint32_t> Renderer::takeFailedJobs() { return mImpl->takeFailedJobs(); }

// ---- RendererImpl ----

RendererImpl::RendererImpl(const RenderOptions& options, void* library) : engine(options, library) {}

// The order matters: cancelling shortens the wait in flush, image results go back while the engine
// still exists, exitRender then releases it, and the jobs are freed once no loop can reach them.
RendererImpl::~RendererImpl() {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (RenderJob* current = currentJob.load()) cancelChainLocked(current);
  }
  flush();
  states.releaseRenderResults(engine.instanceUid);
  exitRender();
  jobs.clear();
  copies.clear();
}

// The caller must hold stateMutex. If the whole chain was cancelled before, the engine is not
// stopped again.
bool RendererImpl::cancelChainLocked(RenderJob* from) {
  if (!from->cancel(true)) return false;
  cancelRequested.store(true);
  engine.stop();
  return true;
}

bool RendererImpl::push(GraphInstance& instance) {
  if (jobs.empty() || jobs.back()->state.load() != RenderJob::JobOpen)
    jobs.push_back(makeUnique<RenderJob>(++lastJobUid, renderCallbacks));
  return jobs.back()->push(states[instance], instance);
}

uint32_t RendererImpl::run(uint32_t flags, uint64_t userData) {
  cleanup();
  if (optionsChanged.exchange(false)) {
    // A job already submitted is never activated twice: an empty one
    // carries the render the options asked for.
    if (jobs.empty() || jobs.back()->state.load() != RenderJob::JobOpen)
      jobs.push_back(makeUnique<RenderJob>(++lastJobUid, renderCallbacks));
  } else if (jobs.empty() || jobs.back()->state.load() != RenderJob::JobOpen || !jobs.back()->hasPushes()) {
    return 0;
  }
  RenderJob* newJob = jobs.back().get();
  newJob->snapshotStates(states);
  newJob->userData = userData;

  const bool keepComputing = (flags & Renderer::RunKeepComputing) != 0;
  const bool priority = (flags & Renderer::RunPriority) != 0;
  const bool supersede = (flags & Renderer::RunSupersede) != 0;

  std::unique_lock<std::mutex> lock(stateMutex);
  RenderJob* firstLive = nullptr;
  RenderJob* tail = nullptr;
  Vector<RenderJob*> live;
  // firstLive is where replacement would start: the first job not cancelled and, with
  // RunKeepComputing, not the one being computed. tail is the end of the chain, where new work is
  // linked.
  for (RenderJob* j = currentJob.load(); j != nullptr; j = j->next.load()) {
    if (firstLive == nullptr && !j->isCanceled.load() && !(keepComputing && j->state.load() == RenderJob::JobComputing))
      firstLive = j;
    if (firstLive != nullptr) live.push_back(j);
    tail = j;
  }

  RenderJob* head = newJob;
  if ((supersede || priority) && firstLive != nullptr && firstLive->cancel(true)) {
    cancelRequested.store(true);
    if (!keepComputing) engine.stop();
    std::optional<Details::OutputsFilter> filter;
    if (supersede) filter.emplace(*newJob);
    Details::DuplicateJob context(newJob->linkGraphs, filter ? &*filter : nullptr, states, priority);
    // The changes of all cancelled jobs are gathered before the first copy is made, because the
    // copies consume them through DuplicateJob::fix.
    for (RenderJob* j : live) j->prependRevertedDelta(context);
    // With A and B cancelled and C new, a priority run gives A, B, C, A', B', and otherwise A, B,
    // A', B', C. The cancelled jobs stay in the chain until the loop has passed them.
    RenderJob* previous = priority ? newJob : nullptr;
    RenderJob* firstCopy = nullptr;
    for (RenderJob* j : live) {
      UniquePtr<RenderJob> copy = makeUnique<RenderJob>(*j, context, renderCallbacks);
      if (!copy->hasPushes()) continue;
      copy->activate(previous);
      previous = copy.get();
      if (firstCopy == nullptr) firstCopy = copy.get();
      copies.push_back(std::move(copy));
    }
    if (!priority && firstCopy != nullptr) {
      newJob->activate(previous);
      head = firstCopy;
    }
  }
  // Linked last, so the render thread sees the copies and the new job in one step, fully
  // connected. A first copy activated above is only set to pending again.
  head->activate(tail);

  if (currentJob.load() == nullptr && head->state.load() == RenderJob::JobPending) currentJob.store(head);
  // A run that waits lifts a hold; otherwise waitRender could return with the job not started.
  if (!(flags & Renderer::RunNoWait)) held.store(false);
  const bool launch = !held.load() && wakeupRenderLocked();
  // Launching happens without the lock, since a hook may run the loop in place and the loop takes
  // stateMutex itself.
  lock.unlock();
  if (launch) launchRender();
  if (!(flags & Renderer::RunNoWait)) waitRender();
  return newJob->uid;
}

bool RendererImpl::cancel(uint32_t jobUid) {
  std::lock_guard<std::mutex> lock(stateMutex);
  RenderJob* current = currentJob.load();
  if (current == nullptr) return false;
  // Zero can stand for all jobs because job uids have their top bit set.
  if (jobUid == 0) return cancelChainLocked(current);
  for (RenderJob* j = current; j != nullptr; j = j->next.load()) {
    // Copies share their source's uid: the live one is meant.
    if (j->uid != jobUid || j->isCanceled.load()) continue;
    if (!j->cancel(false)) return false;
    cancelRequested.store(true);
    engine.stop();
    return true;
  }
  return false;
}

bool RendererImpl::isPending(uint32_t jobUid) const {
  // Copies of a cancelled job carry its uid and stand for it.
  for (const UniquePtr<RenderJob>& copy : copies)
    if (copy->uid == jobUid && copy->state.load() != RenderJob::JobComplete) return true;
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
    if ((*it)->uid == jobUid) return (*it)->state.load() != RenderJob::JobComplete;
  return false;
}

void RendererImpl::hold() {
  held.store(true);
  engine.stop();
}

void RendererImpl::resume() {
  bool launch = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!held.exchange(false)) return;
    if (currentJob.load() != nullptr) launch = wakeupRenderLocked();
  }
  if (launch) launchRender();
}

void RendererImpl::flush() {
  // A held loop would not drain the chain, so the hold is lifted before waiting.
  resume();
  waitRender();
  cleanup();
}

void RendererImpl::setOptions(const RenderOptions& options) { optionsChanged.store(!engine.setOptions(options)); }

// Old image results are released while their engine is still there, and the graph states are
// cleared so that later pushes start from fresh ones. The library is switched only after the loop
// has released the old engine and ended.
bool RendererImpl::switchEngineLibrary(void* library) {
  flush();
  states.releaseRenderResults(engine.instanceUid);
  states.clear();
  exitRender();
  return engine.switchLibrary(library);
}

Vector<uint32_t> RendererImpl::takeFailedJobs() {
  std::lock_guard<std::mutex> lock(failedMutex);
  Vector<uint32_t> out;
  // The swap hands out a failed uid once and leaves the list empty.
  out.swap(failedJobs);
  return out;
}

void RendererImpl::cleanup() {
  std::lock_guard<std::mutex> lock(stateMutex);
  // The job's completion is read before the render loop's positions: the
  // loop records its position before it marks a job complete.
  auto freeable = [&](const RenderJob* j) {
    // The loop still reads next from currentJob and passEnd, so these two stay even when complete.
    return j->state.load() == RenderJob::JobComplete && j != currentJob.load() && j != passEnd.load();
  };
  while (!jobs.empty() && freeable(jobs.front().get())) jobs.pop_front();
  for (auto it = copies.begin(); it != copies.end();) {
    if (freeable(it->get()))
      it = copies.erase(it);
    else
      ++it;
  }
}

// ---- render loop ----

bool RendererImpl::wakeupRenderLocked() {
  // Returns true only if the caller must launch a loop. The state becomes 2 here and not in the
  // loop, so a waitRender that follows directly does not take the renderer for idle.
  const uint32_t was = renderState.load();
  if (was == 1) {
    renderState.store(2);
    wakeRender.notify_all();
    return false;
  }
  if (was == 0) {
    renderState.store(2);
    launched = true;
    return true;
  }
  return false;
}

void RendererImpl::launchRender() {
  if (renderCallbacks != nullptr && renderCallbacks->runRenderProcess(&RendererImpl::renderProcess, this)) return;
  if (thread.joinable()) thread.join();  // a loop that already returned
  thread = std::thread(&RendererImpl::renderThread, this);
}

void RendererImpl::waitRender() {
  std::unique_lock<std::mutex> lock(stateMutex);
  // Checked in a loop under the lock, which covers spurious wakeups. callerWaiting tells the
  // render loop that a notify is needed.
  while (renderState.load() == 2) {
    callerWaiting.store(true);
    renderIdle.wait(lock);
    callerWaiting.store(false);
  }
}

void RendererImpl::exitRender() {
  bool launch = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // An exit is needed if a loop is alive or one ran earlier, since the engine is then released
    // on a render thread. Otherwise there is nothing to wait for.
    exitRequested.store(renderState.load() != 0 || launched);
    if (exitRequested.load()) {
      const uint32_t was = renderState.load();
      if (was == 1) {
        renderState.store(2);
        wakeRender.notify_all();
      } else if (was == 0) {
        // A loop ran before: the engine is released on a render thread.
        renderState.store(2);
        launch = true;
      }
    }
  }
  if (launch) launchRender();
  {
    std::unique_lock<std::mutex> lock(stateMutex);
    while (exitRequested.load()) {
      callerWaiting.store(true);
      renderIdle.wait(lock);
      callerWaiting.store(false);
    }
  }
  launched = false;
  if (thread.joinable()) thread.join();
}

void RendererImpl::renderThread(RendererImpl* renderer) { renderer->renderLoop(true); }

void RendererImpl::renderProcess(void* renderer) { static_cast<RendererImpl*>(renderer)->renderLoop(false); }

// With keepWaiting the loop sleeps in state 1 between jobs. Without it, as when a hook runs it,
// the loop returns in state 0 and has to be launched again for new work.
void RendererImpl::renderLoop(bool keepWaiting) {
  bool passed = false;
  RenderJob* returned = nullptr;
  for (;;) {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (passed) {
      // run links new work behind the last job under this lock; a pass
      // that ran off the end of the chain picks it up here.
      if (returned == nullptr)
        if (RenderJob* end = passEnd.load()) returned = end->next.load();
      passEnd.store(nullptr);
      currentJob.store(returned);
    }
    while (exitRequested.load() || held.load() || currentJob.load() == nullptr) {
      const bool exiting = exitRequested.load();
      if (exiting) {
        engine.releaseEngine();
        exitRequested.store(false);
      }
      // The waiter cannot recheck before this lock is let go, and by then renderState holds its
      // new value.
      if (callerWaiting.load()) renderIdle.notify_all();
      if (keepWaiting && !exiting) {
        renderState.store(1);
        wakeRender.wait(lock);
        continue;
      }
      renderState.store(0);
      return;
    }
    lock.unlock();
    engine.releaseTextures();
    optionsChanged.store(false);
    returned = processJob(currentJob.load());
    passed = true;
  }
}

// Folds the states of all jobs and layers from job to the chain's end into one number, so
// processJob can compare before and after a pass. Work linked meanwhile changes the mark too and
// counts as progress.
uint64_t RendererImpl::progressMark(RenderJob* job) const {
  uint64_t mark = 1469598103934665603ull;
  auto mix = [&](uint64_t v) { mark = (mark ^ v) * 1099511628211ull; };
  for (RenderJob* j = job; j != nullptr; j = j->next.load()) {
    mix(j->state.load());
    for (const UniquePtr<RenderPushIO>& layer : j->pushIOs) mix(layer->state.load());
  }
  return mark;
}

// Runs one pass and returns the job the next pass starts at, or null at the end of the chain. The
// cancel request is consumed first, so one that arrives during the pass stays set for the next.
RenderJob* RendererImpl::processJob(RenderJob* job) {
  const bool canceled = cancelRequested.exchange(false);
  RenderCallbacks* hooks = job->callbacks;
  const uint64_t before = progressMark(job);

  RenderJob::ProcessJobs batch(job);
  const bool enqueued = batch.enqueue();
  // Graph states stay marked linked after a link that made no engine
  // handle; without a handle, new work links again.
  if (enqueued && engine.handle.load() == nullptr) batch.linkNeeded = true;
  LinkGraphs merged;
  if (batch.linkNeeded || batch.conflict) {
    for (RenderJob* j = batch.first; j != nullptr; j = j->next.load()) {
      merged.merge(j->linkGraphs);
      if (j == batch.last) break;
    }
  }
  if (batch.linkNeeded) {
    if (hooks != nullptr) hooks->profileEvent(ProfileEvent::LinkingStart);
    engine.link(hooks, merged);
    if (hooks != nullptr) hooks->profileEvent(ProfileEvent::LinkingEnd);
  }
  if (engine.handle.load() != nullptr) {
    // New or cancelled work flushes the engine and pushes the batch again. Otherwise run continues
    // what the engine already holds, for example after a hold.
    const bool fresh = enqueued || canceled;
    Details::Computation computation(engine, fresh);
    if (fresh) batch.pull(computation);
    // A cancel that came in during the pull makes this computation pointless, and the next pass
    // pulls again.
    if (!cancelRequested.load()) {
      if (hooks != nullptr) hooks->profileEvent(ProfileEvent::ComputationStart);
      computation.run();
      if (hooks != nullptr) hooks->profileEvent(ProfileEvent::ComputationEnd);
    }
  }
  // Clearing the linked mark makes the conflicting layer ask for a link on the next pass.
  if (batch.conflict && !cancelRequested.load())
    for (const GraphState::SPtr& s : merged.graphStates) s->binary.resetLinked();

  // A pass that changed nothing although nobody stopped the engine would
  // be repeated forever: the engine will not finish these jobs. They end
  // without their missing results, and what the engine still holds of
  // them is dropped, since its callbacks would reach freed layers.
  if (!job->isComplete() && !batch.conflict && !cancelRequested.load() && !held.load() && progressMark(job) == before) {
    engine.flush();
    std::lock_guard<std::mutex> lock(failedMutex);
    for (RenderJob* j = batch.first; j != nullptr; j = j->next.load()) {
      // A failed job reports complete, so the loop below retires it like a finished one.
      j->setFailed();
      failedJobs.push_back(j->uid);
      if (j == batch.last) break;
    }
  }

  // The next job is read before a job is marked complete: from then on the
  // driving thread may free it.
  RenderJob* j = job;
  while (j != nullptr && j->isComplete()) {
    passEnd.store(j);
    RenderJob* next = j->next.load();
    const bool lastOfBatch = j == batch.last;
    j->setComplete();
    // Jobs behind the batch were not handled in this pass, so the walk ends here. With A, B, C and
    // the batch ending at B, two complete jobs return C, while an unfinished B returns B.
    if (lastOfBatch) return next;
    j = next;
  }
  return j;
}

}  // namespace DovavavadAir
