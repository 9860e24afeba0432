// Start-up of the hook program as one static image.
//
// The C library's start code for a static program asks the kernel for the
// program's own path (readlink of /proc/self/exe) so that a later dlopen could
// expand $ORIGIN. The hook program loads nothing at run time, and the lookup
// costs a noticeable share of a run that happens on every tool call, so the
// program answers it itself with the library's own "origin unknown" value.
// Linked only into the static image; a library that still brought its own
// definition would make the link fail, not run the lookup silently.

extern "C" const char* _dl_get_origin(void) { return reinterpret_cast<const char*>(-1); }
