/* Standard descriptors that were closed when vornlog started. */
#ifndef VORNLOG_STDFDS_H
#define VORNLOG_STDFDS_H

/* Gives each closed descriptor 0, 1 or 2 /dev/null, as daemon tools do, so
 * that no descriptor of vornlog's or the module's lands there, and notes
 * which were closed. Called first thing in main. */
void vornlog_hold_standard_fds(void);

/* Whether path names one of the descriptors that were closed, as /dev/stderr,
 * /dev/fd/2 or /proc/self/fd/2 do (also through symbolic links): it would
 * reach vornlog's /dev/null, so it is refused as a closed descriptor is. */
int vornlog_names_closed_fd(const char *path);

#endif
