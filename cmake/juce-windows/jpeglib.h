/* Found ahead of libjpeg's own jpeglib.h in the Windows build of JUCE's image decoders. JUCE
   includes jpeglib.h inside a namespace of its own, after the Windows headers have declared a
   global `boolean`, so libjpeg's configuration skips its declaration there; declaring it here
   (unsigned char, as libjpeg is built for Windows) puts it where JUCE's decoder looks for it. */
typedef unsigned char boolean;
#define HAVE_BOOLEAN
#include_next <jpeglib.h>
