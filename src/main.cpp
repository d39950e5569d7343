// Process entry of Korvalt Wallet: a GUI program with no arguments (WinMain on Windows, so no
// console window opens there).
#include "app/wallet_program.hpp"

#ifdef _WIN32
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return korvalt::app::run_wallet_program(); }
#else
int main() { return korvalt::app::run_wallet_program(); }
#endif
