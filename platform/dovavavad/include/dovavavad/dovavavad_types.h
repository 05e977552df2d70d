/* Value codes shared by the engine libraries and their callers. */
#ifndef DOVAVAVAD_TYPES_H
#define DOVAVAVAD_TYPES_H

/* Kind of value of an input or output. */
typedef enum DovavavadIOType {
  DovavavadIOType_Float = 0,
  DovavavadIOType_Float2 = 1,
  DovavavadIOType_Float3 = 2,
  DovavavadIOType_Float4 = 3,
  DovavavadIOType_Integer = 4,
  DovavavadIOType_Image = 5,
  DovavavadIOType_String = 6,
  DovavavadIOType_Font = 7,
  DovavavadIOType_Integer2 = 8,
  DovavavadIOType_Integer3 = 9,
  DovavavadIOType_Integer4 = 10
} DovavavadIOType;

#endif
