/* Port input and output. Ports live on the platform's port bus, where
 * simulated devices attach; a port with no device reads all ones. */
#pragma once

#include "olvek/types.h"

OLVEK_BEGIN_DECLS
unsigned char inb(unsigned long port);
unsigned short inw(unsigned long port);
unsigned int inl(unsigned long port);
void outb(unsigned char value, unsigned long port);
void outw(unsigned short value, unsigned long port);
void outl(unsigned int value, unsigned long port);
OLVEK_END_DECLS

#define inb_p(port) inb(port)
#define outb_p(value, port) outb(value, port)
