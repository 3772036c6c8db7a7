// pmbuspower_419: the reply decoders, handing each its record block.
#pragma once

#define MIRVAK_TODO_DECODER(name)                                                         \
    template <typename Data, int PubId>                                                   \
    int pmbuspower_419<Data, PubId>::name(const unsigned char*, int) {                    \
        return -1;                                                                        \
    }
MIRVAK_TODO_DECODER(parse40_41)
MIRVAK_TODO_DECODER(parse40_42)
MIRVAK_TODO_DECODER(parse40_43)
MIRVAK_TODO_DECODER(parse40_44)
MIRVAK_TODO_DECODER(parse41_41)
MIRVAK_TODO_DECODER(parse41_42)
MIRVAK_TODO_DECODER(parse41_43)
MIRVAK_TODO_DECODER(parse41_44)
MIRVAK_TODO_DECODER(parse42_41)
MIRVAK_TODO_DECODER(parse42_42)
MIRVAK_TODO_DECODER(parse42_41_2)
MIRVAK_TODO_DECODER(parse42_42_2)
MIRVAK_TODO_DECODER(parse42_44)
MIRVAK_TODO_DECODER(parse42_44_2)
#undef MIRVAK_TODO_DECODER
