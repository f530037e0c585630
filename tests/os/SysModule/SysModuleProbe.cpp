// The tiny module the loader test opens.
extern "C" __attribute__((visibility("default"))) int SysModuleProbeAnswer(void) { return 42; }
