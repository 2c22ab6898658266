// The process heap: how much freed memory the C library keeps for the next blocks, and giving the
// rest back to the system.
#pragma once

// Sets the heap so that what is freed stays with the process for the blocks made next: a large
// block is not served from a mapping of its own that goes back on its free, nor is the free top of
// the heap given back at each large free, up to some tens of megabytes (an array made again and
// again would otherwise have its pages faulted in anew each time). Once per process; later calls
// do nothing.
void host_heap_keep_freed();

// Gives the heap's free memory back to the system: the free top is cut off and the free pages
// inside are dropped (they are faulted in again, zeroed, when used). Costs a walk of the heap's
// free blocks: for moments when nothing waits on the process.
void host_heap_trim();
