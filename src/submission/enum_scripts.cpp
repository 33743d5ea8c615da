// The scripts the 3D programs' interpreters run to list a scene's files.
// Each prints one JSON object per file on standard output through one
// function that turns "\" into "/", trims the path and drops empty ones;
// paths reach the script only through its arguments.
#include "submission/enumerate.hpp"

namespace pmf::submission {

namespace {

// Opens the scene without loading its references, then gathers paths from several sources, so one
// file may be printed more than once. The path editor returns a flat list of name, attribute and
// status: the loop steps by three and skips an incomplete tail, so 7 items give the triples at 0
// and 3. Status "0" marks a missing file. An error there goes to standard error and the later
// sources still run. The render engine line is written directly, because emit would drop its empty
// path.
constexpr std::string_view kMaya = R"PMF(# pmf scene enumerator (mayapy)
import json
import os
import sys


def emit(path, kind, missing=None):
    if not isinstance(path, str):
        return
    p = path.replace("\\", "/").strip()
    if not p:
        return
    if missing is None:
        missing = not os.path.exists(p)
    sys.stdout.write(json.dumps({"path": p, "type": kind, "missing": bool(missing)}) + "\n")
    sys.stdout.flush()


def attr_values(cmds, node_type, attr):
    out = []
    for node in cmds.ls(type=node_type) or []:
        try:
            value = cmds.getAttr(node + "." + attr)
        except Exception:
            continue
        if isinstance(value, str):
            out.append(value)
    return out


def main():
    scene = sys.argv[1]
    import maya.standalone
    maya.standalone.initialize(name="python")
    import maya.cmds as cmds
    cmds.file(scene, open=True, force=True, prompt=False, loadReferenceDepth="none")
    try:
        cmds.filePathEditor(refresh=True)
        for folder in cmds.filePathEditor(query=True, listDirectories="") or []:
            listed = cmds.filePathEditor(query=True, listFiles=folder, withAttribute=True, status=True) or []
            for i in range(0, len(listed) - 2, 3):
                name, attr, status = listed[i], listed[i + 1], listed[i + 2]
                lowered = str(attr).lower()
                if "filetexturename" in lowered or "imagename" in lowered:
                    kind = "bitmap"
                elif "cache" in lowered:
                    kind = "cache"
                else:
                    kind = "file"
                emit(folder.rstrip("/") + "/" + name, kind, str(status) == "0")
    except Exception as e:
        sys.stderr.write("filePathEditor: %s\n" % e)
    for path in cmds.file(query=True, list=True, withoutCopyNumber=True) or []:
        if path != scene:
            emit(path, "reference")
    for node in cmds.ls(type="reference") or []:
        try:
            emit(cmds.referenceQuery(node, filename=True, withoutCopyNumber=True), "reference")
        except Exception:
            pass
    for path in attr_values(cmds, "aiStandIn", "dso") + attr_values(cmds, "VRayMesh", "fileName"):
        emit(path, "proxy")
    for path in attr_values(cmds, "gpuCache", "cacheFileName") + attr_values(cmds, "AlembicNode", "abc_File"):
        emit(path, "cache")
    try:
        engine = cmds.getAttr("defaultRenderGlobals.currentRenderer")
        sys.stdout.write(json.dumps({"path": "", "type": "_render_engine", "engine": engine}) + "\n")
    except Exception:
        pass
    sys.stdout.flush()
    maya.standalone.uninitialize()
    sys.exit(0)


main()
)PMF";

constexpr std::string_view kMax = R"PMF(-- pmf scene enumerator (3ds Max batch)
-- Every character below 0x20 is escaped too, so a path holding one stays one
-- parsable line.
fn pmfJsonText s = (
  local hex = "0123456789abcdef"
  local out = ""
  for i = 1 to s.count do (
    local c = s[i]
    local code = bit.charAsInt c
    if c == "\\" then out += "\\\\"
    else if c == "\"" then out += "\\\""
    else if code < 32 or code == 127 then (
      out += "\\u00" + hex[(bit.shift code -4) + 1] + hex[(bit.and code 15) + 1]
    )
    else out += c
  )
  out
)
fn pmfEmit p kind missing = (
  p = substituteString p "\\" "/"
  p = trimLeft (trimRight p)
  if p != "" do (
    local m = if missing then "true" else "false"
    format "{\"path\":\"%\",\"type\":\"%\",\"missing\":%}\n" (pmfJsonText p) kind m
  )
)
fn pmfKind code = (
  case code of (
    1: "bitmap"
    2: "xref_scene"
    3: "xref_object"
    4: "photometric_ies"
    5: "proxy"
    default: "general"
  )
)
ATSOps.Refresh()
local files = #()
ATSOps.GetFiles &files
for f in files do (
  local code = 0
  try (code = ATSOps.GetFileType f) catch ()
  pmfEmit f (pmfKind code) (ATSOps.IsFileMissing f)
)
quitMax #noPrompt
)PMF";

// Reads the data of the file Blender already has open and takes no argument. Blender stores paths
// relative to the scene with a leading "//", so abspath must come before the slashes are turned
// and the disk is checked: "//tex/a.png" in /proj/a.blend becomes /proj/tex/a.png. Of the images,
// only those with source FILE or SEQUENCE are listed. The engine line goes around emit, which
// would drop its empty path.
constexpr std::string_view kBlender = R"PMF(# pmf scene enumerator (blender -b)
import json
import os
import sys

import bpy


def emit(path, kind):
    if not isinstance(path, str) or not path:
        return
    p = bpy.path.abspath(path).replace("\\", "/").strip()
    if not p:
        return
    sys.stdout.write(json.dumps({"path": p, "type": kind, "missing": not os.path.exists(p)}) + "\n")


for image in bpy.data.images:
    if image.source in {"FILE", "SEQUENCE"}:
        emit(image.filepath, "image")
for library in bpy.data.libraries:
    emit(library.filepath, "library")
for sound in bpy.data.sounds:
    emit(sound.filepath, "sound")
for clip in bpy.data.movieclips:
    emit(clip.filepath, "movieclip")
for cache in bpy.data.cache_files:
    emit(cache.filepath, "cache")
for volume in bpy.data.volumes:
    emit(volume.filepath, "volume")
sys.stdout.write(json.dumps({"path": "", "type": "_render_engine", "engine": bpy.context.scene.render.engine}) + "\n")
sys.stdout.flush()
sys.exit(0)
)PMF";

// A path with "#" or "<udim>" stands for many files, so it is not reported missing even though no
// file has that literal name. A value that can't be expanded is used as stored. The kind comes
// from the parameter's name and the first match wins: "volume_cache" is a cache, not a volume. A
// reference without a parameter has an empty name and counts as a texture. Of the render nodes,
// only the direct children of /out are printed, by type.
constexpr std::string_view kHoudini = R"PMF(# pmf scene enumerator (hython)
import json
import os
import sys

import hou


def emit(path, kind, missing):
    if not isinstance(path, str):
        return
    p = path.replace("\\", "/").strip()
    if not p:
        return
    sys.stdout.write(json.dumps({"path": p, "type": kind, "missing": bool(missing)}) + "\n")


def is_sequence(path):
    lowered = path.lower()
    return "$f" in path or "#" in path or "<udim>" in lowered


def kind_of(parm_name):
    n = parm_name.lower()
    if any(w in n for w in ("geo", "bgeo", "abc", "alembic", "cache")):
        return "cache"
    if "vdb" in n or "volume" in n:
        return "volume"
    if "hda" in n or "otl" in n:
        return "hda"
    return "texture"


hou.hipFile.load(os.path.abspath(sys.argv[1]), suppress_save_prompt=True, ignore_load_warnings=True)
for parm, value in hou.fileReferences():
    try:
        expanded = hou.expandString(value)
    except Exception:
        expanded = value
    name = parm.name() if parm is not None else ""
    missing = not is_sequence(expanded) and not os.path.exists(expanded)
    emit(expanded, kind_of(name), missing)
out = hou.node("/out")
if out is not None:
    for child in out.children():
        sys.stdout.write(json.dumps({"path": "", "type": "_render_rop", "rop_type": child.type().name()}) + "\n")
sys.stdout.flush()
sys.exit(0)
)PMF";

// Drops any "--" from the arguments so that the scene is the first one left, and exits with 2 when
// the document can't be loaded. The newer asset call fills a list it is given while the older one
// returns its own, hence the two branches. Names are compared as Cinema 4D gives them, before the
// slashes are turned. The asset's own exists flag is believed when it is a bool; otherwise the
// disk is asked. The engine is reported as a number under engine_id, not as a name.
constexpr std::string_view kC4d = R"PMF(# pmf scene enumerator (c4dpy)
import json
import os
import sys

import c4d
from c4d import documents


def emit(path, missing):
    if not isinstance(path, str):
        return
    p = path.replace("\\", "/").strip()
    if not p:
        return
    sys.stdout.write(json.dumps({"path": p, "type": "bitmap", "missing": bool(missing)}) + "\n")


args = [a for a in sys.argv[1:] if a != "--"]
scene = args[0]
flags = c4d.SCENEFILTER_OBJECTS | c4d.SCENEFILTER_MATERIALS
doc = documents.LoadDocument(scene, flags)
if doc is None:
    sys.exit(2)
assets = []
if hasattr(documents, "GetAllAssetsNew"):
    documents.GetAllAssetsNew(doc, False, "", c4d.ASSETDATA_FLAG_NONE, assets)
else:
    assets = documents.GetAllAssets(doc, False, "") or []
seen = set()
for asset in assets:
    name = asset.get("filename")
    if not isinstance(name, str) or not name or name in seen:
        continue
    seen.add(name)
    exists = asset.get("exists")
    emit(name, (not exists) if isinstance(exists, bool) else not os.path.exists(name))
try:
    engine = doc.GetActiveRenderData()[c4d.RDATA_RENDERENGINE]
    sys.stdout.write(json.dumps({"path": "", "type": "_render_engine", "engine_id": engine}) + "\n")
except Exception as e:
    sys.stderr.write("render engine: %s\n" % e)
sys.stdout.flush()
documents.KillDocument(doc)
sys.exit(0)
)PMF";

}  // namespace

// The extension tells the interpreter's language: .ms for 3ds Max, .py for the others. There is no
// default case, so a compiler that checks switches over enums can point out a kind added later
// without a name.
std::string_view enum_script_name(ScriptKind kind) {
  switch (kind) {
    case ScriptKind::maya:
      return "pmf_maya_enum.py";
    case ScriptKind::max:
      return "pmf_max_enum.ms";
    case ScriptKind::blender:
      return "pmf_blender_enum.py";
    case ScriptKind::houdini:
      return "pmf_houdini_enum.py";
    case ScriptKind::c4d:
      return "pmf_c4d_enum.py";
  }
  // Reached only for a value outside the listed kinds; a caller can tell it by the empty name.
  return "";
}

// The view points into a string literal, which lives as long as the program, so the caller may
// keep it without copying. A new kind needs a case both here and in enum_script_name.
std::string_view enum_script_text(ScriptKind kind) {
  switch (kind) {
    case ScriptKind::maya:
      return kMaya;
    case ScriptKind::max:
      return kMax;
    case ScriptKind::blender:
      return kBlender;
    case ScriptKind::houdini:
      return kHoudini;
    case ScriptKind::c4d:
      return kC4d;
  }
  return "";
}

}  // namespace pmf::submission
