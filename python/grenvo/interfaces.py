"""nipype interface to the grenvo command line (needs nipype).

Example, as one node of a workflow::

    from nipype import Node
    from grenvo.interfaces import LabelFusion

    fusion = Node(LabelFusion(), name="fusion")
    fusion.inputs.dimension = 3
    fusion.inputs.target_image = "target.nii.gz"
    fusion.inputs.atlas_images = ["atlas1.nii.gz", "atlas2.nii.gz", "atlas3.nii.gz"]
    fusion.inputs.atlas_labels = ["labels1.nii.gz", "labels2.nii.gz", "labels3.nii.gz"]
    fusion.inputs.posterior_pattern = "posterior%02d.nii.gz"

The interface runs the executable named by its ``command`` (default ``grenvo``, found on PATH). A run that fails
raises ``RuntimeError`` with grenvo's own reason (the last line it wrote on standard error) and its exit status.
"""

import glob
import os
import re

from nipype.interfaces.base import (
    CommandLine,
    CommandLineInputSpec,
    File,
    InputMultiObject,
    OutputMultiObject,
    TraitedSpec,
    isdefined,
    traits,
)

__all__ = ["LabelFusion"]


def _radius(**metadata):
    return traits.Either(traits.Range(low=0), traits.List(traits.Range(low=0), minlen=1, maxlen=3), **metadata)



class LabelFusionInputSpec(CommandLineInputSpec):
    dimension = traits.Enum(3, 2, argstr="%d", position=0, usedefault=True, desc="image dimension, 2 or 3")
    # Input names are made absolute, since the node runs in a folder of its own.
    target_image = File(
        exists=True, resolve=True, argstr="-tg %s", mandatory=True, desc="target intensity image (-tg)"
    )
    atlas_images = InputMultiObject(
        File(exists=True, resolve=True),
        argstr="-g %s",
        mandatory=True,
        desc="atlas intensity images on the target's grid (-g)",
    )
    atlas_labels = InputMultiObject(
        File(exists=True, resolve=True),
        argstr="-l %s",
        mandatory=True,
        desc="atlas label images, one per atlas, in order (-l)",
    )
    patch_radius = _radius(argstr="-rp %s", desc="patch radius, one value or one per axis (-rp); default 2")
    search_radius = _radius(argstr="-rs %s", desc="search radius, one value or one per axis (-rs); default 3")
    k = traits.Int(argstr="%s", desc="Isomap neighbour count K (-m '[K,dims]'); default 7")
    dims = traits.Int(argstr="%s", desc="Isomap embedding dimensions (-m '[K,dims]'); default 2")
    posterior_pattern = traits.Str(
        argstr="-p %s", desc="printf pattern of the posterior maps, one integer conversion, e.g. posterior%04d.nii.gz"
    )
    mask_image = File(
        exists=True, resolve=True, argstr="-x %s", desc="fuse only where this image is non-zero (-x)"
    )
    num_threads = traits.Int(argstr="-j %d", nohash=True, desc="worker threads (-j); default all cores")
    qc_picture = File(argstr="-qc %s", desc="PNG check picture of the target with the fused labels (-qc)")
    label_table = File(
        exists=True, resolve=True, argstr="-lt %s",
        desc="ITK-SNAP, FreeSurfer or 3D Slicer label table: names and colours in the check picture (-lt)",
    )
    confidence_image = File(argstr="-cm %s", desc="confidence map: the winner's vote margin at each voxel (-cm)")
    label_type = traits.Enum(
        "uchar", "char", "ushort", "short", "uint", "int", "float", "double",
        argstr="-type %s",
        desc="pixel type of the fused image file (-type); default float",
    )
    modalities = traits.List(
        traits.Tuple(File(exists=True, resolve=True), InputMultiObject(File(exists=True, resolve=True))),
        argstr="%s",
        desc="further modalities (-mg, once each): (the target's image of it, [each atlas's image of it, in the "
        "order of atlas_images])",
    )
    modality_weights = traits.List(
        traits.Float, minlen=1, argstr="-mw %s", desc="one weight per modality, the first included (-mw); default 1"
    )
    intensity_image = traits.Str(
        argstr="-fi %s",
        desc="fused intensities (-fi): a file name, or with modalities a printf pattern of one integer conversion, "
        "formatted with each modality's number (0: the first, target_image's), e.g. intensity%d.nii.gz",
    )
    atlas_weight_pattern = traits.Str(
        argstr="-aw %s",
        desc="printf pattern of the atlas weight images, one integer conversion, formatted with each fused atlas's "
        "position in atlas_images from 0 (-aw), e.g. weight%02d.nii.gz",
    )
    select = traits.Range(
        low=1, argstr="-sel %d", desc="fuse only this many atlases, those most like the target (-sel)"
    )
    output_image = File(
        "fused.nii.gz", argstr="%s", position=-1, usedefault=True, desc="fused label image (the last argument)"
    )


class LabelFusionOutputSpec(TraitedSpec):
    output_image = File(exists=True, desc="fused label image")
    posterior_images = OutputMultiObject(File(exists=True), desc="posterior maps, in ascending label order")
    qc_picture = File(exists=True, desc="check picture")
    confidence_image = File(exists=True, desc="confidence map")
    intensity_images = OutputMultiObject(File(exists=True), desc="fused intensities, one image per modality")
    atlas_weight_images = OutputMultiObject(
        File(exists=True), desc="atlas weight images of the fused atlases, in the order of atlas_images"
    )


class LabelFusion(CommandLine):
    """Multi-atlas label fusion with grenvo: patch matching, Isomap embedding and weighted local voting.

    >>> from grenvo.interfaces import LabelFusion
    >>> fusion = LabelFusion()
    >>> fusion.inputs.target_image = "target.nii.gz"  # doctest: +SKIP
    >>> fusion.inputs.atlas_images = ["a1.nii.gz", "a2.nii.gz"]  # doctest: +SKIP
    >>> fusion.inputs.atlas_labels = ["l1.nii.gz", "l2.nii.gz"]  # doctest: +SKIP
    >>> fusion.inputs.k = 5  # doctest: +SKIP
    >>> fusion.cmdline  # doctest: +SKIP
    "grenvo 3 -g a1.nii.gz a2.nii.gz -l l1.nii.gz l2.nii.gz -m '[5,2]' -tg target.nii.gz fused.nii.gz"
    """

    _cmd = "grenvo"
    input_spec = LabelFusionInputSpec
    output_spec = LabelFusionOutputSpec

    def _format_arg(self, name, spec, value):
        if name in ("patch_radius", "search_radius"):
            values = value if isinstance(value, list) else [value]
            return spec.argstr % "x".join(str(v) for v in values)
        if name in ("k", "dims"):
            # K and dims share one option; it is written once, for K when both are given.
            if name == "dims" and isdefined(self.inputs.k):
                return None
            k = self.inputs.k if isdefined(self.inputs.k) else 7
            dims = self.inputs.dims if isdefined(self.inputs.dims) else 2
            return "-m '[%d,%d]'" % (k, dims)
        if name == "modalities":
            return " ".join("-mg %s %s" % (target, " ".join(atlases)) for target, atlases in value)
        if name == "modality_weights":
            return spec.argstr % "x".join("%r" % float(weight) for weight in value)
        return super()._format_arg(name, spec, value)

    def _run_interface(self, runtime, correct_return_codes=(0,)):
        # nipype itself would go on to look for the outputs and report a missing file instead of grenvo's reason.
        runtime = super()._run_interface(runtime, correct_return_codes)
        if runtime.returncode not in correct_return_codes:
            raise RuntimeError(_failure_message(runtime))
        return runtime

    def _list_outputs(self):
        outputs = self._outputs().get()
        outputs["output_image"] = os.path.abspath(self.inputs.output_image)
        if isdefined(self.inputs.posterior_pattern):
            outputs["posterior_images"] = _posterior_files(self.inputs.posterior_pattern)
        if isdefined(self.inputs.qc_picture):
            outputs["qc_picture"] = os.path.abspath(self.inputs.qc_picture)
        if isdefined(self.inputs.confidence_image):
            outputs["confidence_image"] = os.path.abspath(self.inputs.confidence_image)
        if isdefined(self.inputs.intensity_image):
            modalities = 1 + (len(self.inputs.modalities) if isdefined(self.inputs.modalities) else 0)
            name = self.inputs.intensity_image
            outputs["intensity_images"] = [
                os.path.abspath(_formatted(name, m) if modalities > 1 else name) for m in range(modalities)
            ]
        if isdefined(self.inputs.atlas_weight_pattern):
            # With a selection, only the kept atlases have an image.
            names = [os.path.abspath(_formatted(self.inputs.atlas_weight_pattern, i))
                     for i in range(len(self.inputs.atlas_images))]
            outputs["atlas_weight_images"] = [name for name in names if os.path.exists(name)]
        return outputs


def _failure_message(runtime):
    """grenvo's own reason for failing, the last line that it wrote on standard error, with its exit status."""
    lines = _lines(getattr(runtime, "stderr", None))
    if not lines:
        # terminal_output "file" merges both streams; the running time is the last line on standard output.
        lines = [line for line in _lines(getattr(runtime, "merged", None)) if not line.startswith("Running time is")]
    reason = lines[-1] if lines else "its standard error was not kept (terminal_output 'none')"
    return "grenvo failed with exit status %s: %s" % (runtime.returncode, reason)


def _lines(text):
    return [line.strip() for line in str(text or "").splitlines() if line.strip()]


# One printf conversion of an int, or a literal '%'.
_CONVERSION = re.compile(r"(%%|%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|j|z|t)?([diouxX]))")


def _formatted(pattern, number):
    """The name that a printf pattern of one integer conversion gives `number`, as the tool formats it."""
    pieces = _CONVERSION.split(pattern)
    name = []
    for index in range(0, len(pieces), 3):
        name.append(pieces[index])
        if index + 1 < len(pieces):
            conversion = pieces[index + 1]
            # Python's % has printf's flags, width, precision and letters; not its length modifiers.
            name.append("%" if conversion == "%%" else re.sub(r"(hh|h|ll|l|j|z|t)(?=[diouxX]$)", "", conversion)
                        % number)
    return "".join(name)


def _posterior_files(pattern):
    """The files that a posterior pattern names, in ascending label order."""
    wildcard = []
    expression = []
    base = 10
    pieces = _CONVERSION.split(os.path.abspath(pattern))
    # re.split gives text, then for each conversion its whole text and its letter.
    for index in range(0, len(pieces), 3):
        wildcard.append(glob.escape(pieces[index]))
        expression.append(re.escape(pieces[index]))
        if index + 1 < len(pieces):
            if pieces[index + 1] == "%%":
                wildcard.append("%")
                expression.append("%")
            else:
                letter = pieces[index + 2]
                base = 16 if letter in "xX" else 8 if letter == "o" else 10
                wildcard.append("*")
                expression.append(r"\s*([-+]?[0-9a-fA-F]+)")
    matcher = re.compile("".join(expression))

    def label_order(name):
        found = matcher.fullmatch(name)
        try:
            return (0, int(found.group(1), base), name)
        except (AttributeError, IndexError, ValueError):
            return (1, 0, name)

    return sorted(glob.glob("".join(wildcard)), key=label_order)
