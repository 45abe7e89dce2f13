/* What the Vesk test board exports to the tests. */
#pragma once

#include <olvek/netdevice.h>

OLVEK_BEGIN_DECLS
/* Sets up a board at base with the controller's memory window; options
 * are BOARD_* bits of the board's source. */
struct net_device *vesk_test_board_probe(unsigned long base, int irq, unsigned char *window,
                                         const unsigned char *station, int tx_start_page,
                                         int rx_start_page, int stop_page, int options);
void vesk_test_board_remove(struct net_device *dev);
/* How often the core asked the board for a reset. */
int vesk_test_board_resets(struct net_device *dev);
OLVEK_END_DECLS
