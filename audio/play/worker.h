// The playback worker: one thread per handle that takes requests in order and plays them.
#ifndef TAZU_M_AUDIO_WORKER_H
#define TAZU_M_AUDIO_WORKER_H

void *playback_main(void *arg);

#endif
