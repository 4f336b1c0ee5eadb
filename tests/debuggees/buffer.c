/* A 16 MiB buffer (byte i holds i * 13 + 5) for bulk reads; its address is
   announced as "buffer", then the program waits. */
#include <stdlib.h>

#include "common.h"

#define BUFFER_SIZE (16 << 20)

int main(void) {
    unsigned char* buffer = malloc(BUFFER_SIZE);
    if (buffer == NULL) return 1;
    for (long i = 0; i < BUFFER_SIZE; i++) buffer[i] = (unsigned char)(i * 13 + 5);
    announce("buffer", buffer);
    wait_for_go();
    return buffer[0];
}
