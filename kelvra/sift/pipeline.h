// The threaded run of mrtsift (-j N, N > 1), whose output, diagnostics and
// exit status are those of the one-thread loop.
//
// One reader thread opens the inputs in turn and cuts each into batches of
// whole MRT records; a pool of workers, each with its own context built
// from the run's settings (decoding, filter VM cloned from the compiled
// one, arena, output and diagnostics buffers), dispatches the batches; the
// calling thread writes each batch's output and diagnostics in input order.
// A PEER_INDEX_TABLE ends the batch before it: the batches after it carry
// it, shared and immutable. Whatever the reader reports (an input that
// cannot be opened, a truncated record, a failing decompressor) ends its
// batch too, and follows that batch's output. A worker's batch that drops
// the rest of its input hides every later batch of that input. A fault that
// ends the program on a thread of the pipeline is carried to the writer,
// which ends the program when it reaches it, after the output before it. A
// fixed number of batches exists, and the bytes they hold are bounded, so
// memory stays flat whatever the inputs. A batch whose worker is late (most
// likely preempted) while the others wait is done again by an idle one; the
// first result done is written, the other dropped.
#pragma once

struct Mrtsiftstate;

// Runs every input through the pipeline with the settings of `main`, the
// context of the calling thread, which counts the errors; false when its
// threads could not all be started (reported and counted), nothing having
// been read: the caller then runs the one-thread loop. `paths`, when not
// null, are what is opened for each name. An exception out of the writing
// (a library's end of the run, MrtsiftCancelled) stops every thread first.
bool MrtsiftP_Run(Mrtsiftstate &main, char **names, int nnames, unsigned jobs,
                  char **paths = nullptr);

// On a thread of the pipeline, after the diagnostic of a fatal fault met by
// the work of `S`: ends its work on the batch and leaves the program's end
// to the writer.
[[noreturn]] void MrtsiftP_Abandon(Mrtsiftstate &S);
