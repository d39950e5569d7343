// The worker with the launcher of this build. The Lightning node library is not wired behind
// the worker's seam yet, so a start reports that plainly instead of pretending to run a node.
#include "app/worker_start.hpp"

#include "node_manager/node_worker.hpp"

namespace korvalt::app {

namespace {

class NoNodeLauncher final : public NodeLauncher {
public:
    ln::Result<std::unique_ptr<NodeApi>> build_and_start(const NodeLaunchSettings&,
                                                         const ln::SecureString&) override {
        return ln::fail("this build does not contain the Lightning node yet");
    }
};

}  // namespace

void start_worker(CommandReceiver commands, EventSender events, const std::filesystem::path& data_dir,
                  std::function<void()> wake) {
    WorkerSetup setup;
    setup.commands = std::move(commands);
    setup.events = std::move(events);
    setup.data_dir = data_dir;
    setup.launcher = std::make_unique<NoNodeLauncher>();
    setup.wake = std::move(wake);
    start_node_worker(std::move(setup));
}

}  // namespace korvalt::app
