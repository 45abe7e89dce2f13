// Forced into every translation unit of the image: every symbol, declared or
// defined, is local to the image, so code reaches data PC-relative and never
// through a GOT entry that would need a run-time relocation.
#pragma GCC visibility push(hidden)
