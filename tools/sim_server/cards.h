// vok-sim-server's cards: the readers given on the command line, presence
// changes, resets, and the SIM requests of a line worked on its card (whole
// APDUs, or the T=0 bytes of a serial link).
#ifndef VOK_TOOLS_SIM_SERVER_CARDS_H
#define VOK_TOOLS_SIM_SERVER_CARDS_H

namespace vt::simsrv {

// --list-readers: prints what pcscd sees; the exit status.
int list_readers();

}  // namespace vt::simsrv

#endif
