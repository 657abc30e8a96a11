/*
 * Names the calling thread, leaving its priority alone.
 */
#include <pthread.h>

#include "audio/thread_setup.h"

namespace playout {

void SetUpMixerThread() {
  // The name has 13 characters; Linux allows 15.
  pthread_setname_np(pthread_self(), "playout-mixer");
}

}  // namespace playout
