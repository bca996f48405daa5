/* The effect's texts and version numbers: the one place they are written down.
 *
 * Read by the C++ code (the Linux string table) and by the Windows resource script, which windres
 * passes through the C preprocessor; so this file holds only #defines, in UTF-8. The host receives
 * the texts in code page 1252 either way: windres (with --codepage=65001) turns them into the
 * UTF-16 string table that LoadStringA converts, and the Linux table converts them at compile time.
 */
#ifndef PRENDLE_RESOURCES_TEXTS_H
#define PRENDLE_RESOURCES_TEXTS_H

/* String resource ids and their texts (language 0x0409). */
#define PRENDLE_IDS_EFFECT_NAME 1
#define PRENDLE_IDS_CATEGORY 2
#define PRENDLE_IDS_DESCRIPTION 3

#define PRENDLE_TEXT_EFFECT_NAME "Carvelle-3D"
#define PRENDLE_TEXT_CATEGORY "3D"
#define PRENDLE_TEXT_DESCRIPTION "Va apparaît sur les faces d'une boîte qui se replie et s'envole hors de l'image."

/* File and product version, as numbers and as the version resource's strings. */
#define PRENDLE_VERSION_MAJOR 2
#define PRENDLE_VERSION_MINOR 0
#define PRENDLE_VERSION_PATCH 0
#define PRENDLE_VERSION_BUILD 0
#define PRENDLE_VERSION_TEXT "2, 0, 0, 0"

#define PRENDLE_FILE_DESCRIPTION "effect plug-in DLL"

#endif /* PRENDLE_RESOURCES_TEXTS_H */
