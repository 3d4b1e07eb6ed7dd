/* A module whose constructor registers two protocols while the host loads it,
 * but which lacks the init entry point, so the load fails and unmaps it. */
#include <stdlib.h>

#include "zembra.h"

/* The host test registers the first GUID itself before the load; the second
 * is new. */
static const unsigned char replaced_guid[16] = {0x5A, 0x17, 1};
static const unsigned char added_guid[16] = {0x5A, 0x17, 2};

static int instance;
static unsigned int cleanup(void) { return 0; }

/* The environment tells the test that the registrations took place. */
__attribute__((constructor)) static void register_while_loaded(void) {
  int ok = addProtocolInstanceToDB(replaced_guid, &instance, cleanup, 0) == 0 &&
           addProtocolInstanceToDB(added_guid, &instance, cleanup, 0) == 0;
  setenv("NOENTRY_REGISTERED", ok ? "2" : "0", 1);
}
