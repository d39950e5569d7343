// The whole program: data directory, queues and worker, the window and its frame loop.
#pragma once

namespace korvalt::app {

//! Runs the wallet until its window closes. Returns the process exit status.
int run_wallet_program();

}  // namespace korvalt::app
