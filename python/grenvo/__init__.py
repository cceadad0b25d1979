"""Multi-atlas label fusion of 2-D and 3-D images, from Python.

grenvo fuses the label images of several atlases, already registered onto a target image's voxel grid, into one
segmentation of the target. For every voxel it matches the target's patch against a local search window in each
atlas, embeds the best patches by Isomap and lets each atlas vote its label patch with a weight that falls with its
embedded distance to the target.

``fuse`` runs the same fusion as the ``grenvo`` command line, on the same libraries, and gives the same voxels::

    import nibabel as nib, grenvo
    target = nib.load("target.nii.gz")
    fused = grenvo.fuse(target, [nib.load(f) for f in atlases], [nib.load(f) for f in labels],
                        patch_radius=2, search_radius=3)
    nib.save(fused, "fused.nii.gz")

``grenvo.interfaces.LabelFusion`` is a nipype interface over the installed executable (it needs nipype).
"""

from __future__ import annotations

import importlib.machinery
import sys

# The interpreter that the compiled half was built for, written when the build was configured.
_BUILT_FOR_EXECUTABLE = "@Python3_EXECUTABLE@"
_BUILT_FOR_VERSION = "@Python3_VERSION_MAJOR@.@Python3_VERSION_MINOR@"
_BUILT_FOR_SUFFIX = "@PYTHON_MODULE_EXTENSION@"


def _interpreter_needed():
    """What to say when another interpreter than the build's imports the package."""
    return "grenvo was built for Python %s (%s); this is Python %d.%d (%s): run it with %s" % (
        _BUILT_FOR_VERSION,
        _BUILT_FOR_EXECUTABLE,
        sys.version_info[0],
        sys.version_info[1],
        sys.executable,
        _BUILT_FOR_EXECUTABLE,
    )


def _is_other_interpreter():
    import os.path

    if _BUILT_FOR_SUFFIX.startswith("@"):
        return False
    return os.path.realpath(sys.executable) != os.path.realpath(_BUILT_FOR_EXECUTABLE)


# An interpreter of another version cannot load the compiled half; one of the same version elsewhere may lack numpy.
if not _BUILT_FOR_SUFFIX.startswith("@") and _BUILT_FOR_SUFFIX not in importlib.machinery.EXTENSION_SUFFIXES:
    raise ImportError(_interpreter_needed())
try:
    import numpy as np
except ImportError as missing:
    if _is_other_interpreter():
        raise ImportError("%s (it has no numpy)" % _interpreter_needed()) from missing
    raise

import numbers  # noqa: E402
import operator  # noqa: E402
import os  # noqa: E402
import warnings  # noqa: E402
from typing import TYPE_CHECKING, Dict, Literal, Optional, Sequence, Tuple, Union, overload  # noqa: E402

from . import _grenvo  # noqa: E402

if TYPE_CHECKING:
    from nibabel.spatialimages import SpatialImage

__version__ = _grenvo.__version__
#: The most worker threads that a fusion uses: the toolkit's limit.
max_threads: int = _grenvo.max_threads
# The defaults of fuse(), the compiled half's (the command line's).
_DEFAULTS = _grenvo.defaults
__all__ = ["fuse", "FusionResult", "max_threads", "__version__"]

#: What ``fuse`` takes as an image: a nibabel image, an array of real numbers, or the name of an image file.
Image = Union["SpatialImage", np.ndarray, str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: What ``fuse`` gives: a nibabel image when the target is a nibabel image or a file name, else an array.
Fused = Union["SpatialImage", np.ndarray]
Radius = Union[int, Sequence[int]]
#: A further modality: its target image and each atlas's image of it, in the order of the atlases.
Modality = Tuple[Image, Sequence[Image]]


class FusionResult:
    """What ``fuse`` gives when an output beyond the labels and their posterior maps is asked for: the confidence,
    the fused intensities or the atlas weights.

    Attributes
    ----------
    labels
        The fused labels, as ``fuse`` returns them alone.
    posteriors
        With ``posteriors=True`` the dict from each label value to its posterior map, else None.
    confidence
        With ``confidence=True`` the confidence map (the command line's ``-cm``): at each fused voxel the winning
        label's share of the votes less the runner-up's, 0 to 1; 0 outside the fused region and the mask. Else None.
    mean_confidence
        With ``confidence=True`` the mean of the confidence over the voxels whose fused label is not 0 (the command
        line's "mean confidence:" line), else None.
    intensities
        With ``intensities=True`` the fused intensities (``-fi``), a list of one image per modality, the first
        (``target`` and ``atlases``) first: at each fused voxel the atlases' intensities voted with the labels'
        weights, divided by the voxel's sum of weights; 0 where no vote came, outside the fused region and the mask.
        Else None.
    atlas_weights
        With ``atlas_weights=True`` the atlas weights (``-aw``), a list of one image per atlas in the order of
        ``atlases``: the weight that atlas received at each fused voxel, 0 elsewhere; None in place of an atlas that
        ``select`` left out. Else None.
    kept_atlases
        With a ``select`` below the number of atlases, the positions in ``atlases`` of the atlases that were fused,
        ascending (the command line's "kept" lines), else None.
    atlas_scores
        With a ``select`` below the number of atlases, each atlas's normalised cross-correlation with the target over the fused region, in the order
        of ``atlases``, else None.
    """

    def __init__(self, labels, posteriors, confidence, mean_confidence, intensities=None, atlas_weights=None,
                 kept_atlases=None, atlas_scores=None):
        self.labels = labels
        self.posteriors = posteriors
        self.confidence = confidence
        self.mean_confidence = mean_confidence
        self.intensities = intensities
        self.atlas_weights = atlas_weights
        self.kept_atlases = kept_atlases
        self.atlas_scores = atlas_scores

    def __repr__(self):
        def count(items, what):
            return "None" if items is None else "[%d %s]" % (len(items), what)

        return "FusionResult(labels=..., posteriors=%s, confidence=%s, mean_confidence=%s, intensities=%s, " \
            "atlas_weights=%s)" % (
                "None" if self.posteriors is None else "{%d maps}" % len(self.posteriors),
                "None" if self.confidence is None else "...",
                "None" if self.mean_confidence is None else "%.3f" % self.mean_confidence,
                count(self.intensities, "images"),
                count(self.atlas_weights, "images"),
            )


@overload
def fuse(
    target: Image,
    atlases: Sequence[Image],
    labels: Sequence[Image],
    *,
    patch_radius: Radius = ...,
    search_radius: Radius = ...,
    k: int = ...,
    dims: int = ...,
    mask: Optional[Image] = ...,
    posteriors: Literal[False] = ...,
    threads: Optional[int] = ...,
    confidence: Literal[False] = ...,
    modalities: Optional[Sequence[Modality]] = ...,
    modality_weights: Optional[Sequence[float]] = ...,
    intensities: Literal[False] = ...,
    atlas_weights: Literal[False] = ...,
    select: Optional[int] = ...,
) -> Fused: ...


@overload
def fuse(
    target: Image,
    atlases: Sequence[Image],
    labels: Sequence[Image],
    *,
    patch_radius: Radius = ...,
    search_radius: Radius = ...,
    k: int = ...,
    dims: int = ...,
    mask: Optional[Image] = ...,
    posteriors: Literal[True],
    threads: Optional[int] = ...,
    confidence: Literal[False] = ...,
    modalities: Optional[Sequence[Modality]] = ...,
    modality_weights: Optional[Sequence[float]] = ...,
    intensities: Literal[False] = ...,
    atlas_weights: Literal[False] = ...,
    select: Optional[int] = ...,
) -> Tuple[Fused, Dict[float, Fused]]: ...


@overload
def fuse(
    target: Image,
    atlases: Sequence[Image],
    labels: Sequence[Image],
    *,
    patch_radius: Radius = ...,
    search_radius: Radius = ...,
    k: int = ...,
    dims: int = ...,
    mask: Optional[Image] = ...,
    posteriors: bool = ...,
    threads: Optional[int] = ...,
    confidence: Literal[True],
    modalities: Optional[Sequence[Modality]] = ...,
    modality_weights: Optional[Sequence[float]] = ...,
    intensities: bool = ...,
    atlas_weights: bool = ...,
    select: Optional[int] = ...,
) -> FusionResult: ...


@overload
def fuse(
    target: Image,
    atlases: Sequence[Image],
    labels: Sequence[Image],
    *,
    patch_radius: Radius = ...,
    search_radius: Radius = ...,
    k: int = ...,
    dims: int = ...,
    mask: Optional[Image] = ...,
    posteriors: bool = ...,
    threads: Optional[int] = ...,
    confidence: bool = ...,
    modalities: Optional[Sequence[Modality]] = ...,
    modality_weights: Optional[Sequence[float]] = ...,
    intensities: Literal[True],
    atlas_weights: bool = ...,
    select: Optional[int] = ...,
) -> FusionResult: ...


@overload
def fuse(
    target: Image,
    atlases: Sequence[Image],
    labels: Sequence[Image],
    *,
    patch_radius: Radius = ...,
    search_radius: Radius = ...,
    k: int = ...,
    dims: int = ...,
    mask: Optional[Image] = ...,
    posteriors: bool = ...,
    threads: Optional[int] = ...,
    confidence: bool = ...,
    modalities: Optional[Sequence[Modality]] = ...,
    modality_weights: Optional[Sequence[float]] = ...,
    intensities: bool = ...,
    atlas_weights: Literal[True],
    select: Optional[int] = ...,
) -> FusionResult: ...


@overload
def fuse(
    target: Image,
    atlases: Sequence[Image],
    labels: Sequence[Image],
    *,
    patch_radius: Radius = ...,
    search_radius: Radius = ...,
    k: int = ...,
    dims: int = ...,
    mask: Optional[Image] = ...,
    posteriors: bool = ...,
    threads: Optional[int] = ...,
    confidence: bool = ...,
    modalities: Optional[Sequence[Modality]] = ...,
    modality_weights: Optional[Sequence[float]] = ...,
    intensities: bool = ...,
    atlas_weights: bool = ...,
    select: Optional[int] = ...,
) -> Union[Fused, Tuple[Fused, Dict[float, Fused]], FusionResult]: ...


def fuse(
    target: Image,
    atlases: Sequence[Image],
    labels: Sequence[Image],
    *,
    patch_radius: Radius = _DEFAULTS["patch_radius"],
    search_radius: Radius = _DEFAULTS["search_radius"],
    k: int = _DEFAULTS["k"],
    dims: int = _DEFAULTS["dims"],
    mask: Optional[Image] = None,
    posteriors: bool = _DEFAULTS["posteriors"],
    threads: Optional[int] = None,
    confidence: bool = _DEFAULTS["confidence"],
    modalities: Optional[Sequence[Modality]] = None,
    modality_weights: Optional[Sequence[float]] = None,
    intensities: bool = _DEFAULTS["intensities"],
    atlas_weights: bool = _DEFAULTS["atlas_weights"],
    select: Optional[int] = None,
) -> Union[Fused, Tuple[Fused, Dict[float, Fused]], FusionResult]:
    """Fuse the atlases' label images into a segmentation of the target.

    Parameters
    ----------
    target : nibabel image, numpy array or file name
        The target intensity image, 2-D or 3-D.
    atlases : sequence of nibabel images, arrays or file names
        The atlas intensity images, registered onto the target's voxel grid (same shape).
    labels : sequence of nibabel images, arrays or file names
        The atlas label images, one per atlas and in the same order, on the same grid.
    patch_radius : int or sequence of int, keyword only
        Patch radius in voxels, one for every axis or one per axis (the command line's ``-rp``). Default 2.
    search_radius : int or sequence of int, keyword only
        Search radius in voxels, as ``patch_radius`` (``-rs``). Default 3.
    k : int, keyword only
        Nearest neighbours of the Isomap graph (the K of ``-m '[K,dims]'``), an int. Default 7.
    dims : int, keyword only
        Embedding dimensions (the dims of ``-m``), an int. Default 2.
    mask : nibabel image, array or file name, optional, keyword only
        Only voxels where the mask is non-zero are fused; every output is 0 elsewhere (``-x``).
    posteriors : bool, keyword only
        Also return one posterior-probability map per label value (``-p``); a bool (or numpy bool).
    threads : int, optional, keyword only
        Worker threads (``-j``), any int of at least 1; above the toolkit's limit (``grenvo.max_threads``) the limit
        is used, with a warning. Default: all cores, or ``ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS``.
    confidence : bool, keyword only
        Also compute the confidence map and its mean (``-cm``); a bool. Then ``fuse`` returns a ``FusionResult``.
    modalities : sequence of (target, atlases) pairs, optional, keyword only
        Further modalities (``-mg``, once per pair), e.g. T2 beside T1: each pair's target is the target's image of
        that modality and its atlases each atlas's image of it, in the order of ``atlases``, all of the same kinds
        as ``target`` and on its grid. Each modality's patches are normalised on their own; the search adds up the
        modalities' match scores, and the patch distances of the embedding are those of the modalities' patches
        taken together.
    modality_weights : sequence of float, optional, keyword only
        One weight per modality, the first (``target`` and ``atlases``) included, each finite and above 0, for its
        share of the match score and the patch distances (``-mw``). Default: all the same.
    intensities : bool, keyword only
        Also fuse the atlases' intensities with the labels' weights (``-fi``), one image per modality. Then ``fuse``
        returns a ``FusionResult``.
    atlas_weights : bool, keyword only
        Also return the weight each atlas received at every fused voxel (``-aw``), one image per atlas. Then
        ``fuse`` returns a ``FusionResult``.
    select : int, optional, keyword only
        Fuse only this many atlases, those most like the target by normalised cross-correlation over the fused region
        (inside the mask), an int of at least 1 (``-sel``); as many as there are atlases or more keeps them all, with
        a warning. Default: every atlas.

    Images given as arrays are indexed as nibabel gives them, ``[i, j]`` or ``[i, j, k]`` with ``i`` the fastest axis
    in the file, in any memory order and of any real dtype; they are converted to float32. nibabel images are read
    with their scaling, as the command line's NIfTI reader reads them; file names are read by the command line's own
    reader (any format it reads). The kinds may be mixed. Warnings (images elsewhere in space, non-finite intensities
    in a target or atlas) are issued as ``UserWarning``. Non-finite intensities of a nibabel image read from a file
    become 0, as the command line's NIfTI reader makes them; those of an array are kept, and a patch that holds one
    is not compared: an atlas's gets no weight, the target's weighs every atlas the same.

    Returns
    -------
    fused
        The fused labels on the target's grid, float32, 0 outside the fused region (the target less a border of
        patch radius plus search radius) and outside the mask. A nibabel image with the target's affine and header
        when the target is a nibabel image or a file name, a numpy array when it is an array.
    (fused, posteriors)
        With ``posteriors=True``: also a dict from each label value (float, ascending) to its posterior map, of the
        same kind as ``fused``.
    FusionResult
        With ``confidence=True``, ``intensities=True`` or ``atlas_weights=True``: the labels, the posterior maps,
        the confidence map and its mean, the fused intensities and the atlas weights as attributes, each None when
        not asked for.

    Raises
    ------
    ValueError
        Bad parameters (negative radius; ``k`` or ``dims`` not a whole number given as an int, or out of range;
        ``threads`` or ``select`` below 1; modality weights that are not above 0, or not one per modality), no
        atlases, lists of unequal length (a modality's atlases too), images of
        another dimension or shape than the target, a target too small for the radii, not-a-number labels (and
        infinite ones in a NIfTI file given by name). The messages are the command line's.
    TypeError
        An argument of the wrong kind (``posteriors`` not a bool, a radius or ``threads`` not an int, a modality
        that is not a (target, atlases) pair, ...).
    OSError
        A file that cannot be read.
    MemoryError
        Not enough memory.
    KeyboardInterrupt
        Ctrl-C while fusing: the fusion stops within a fraction of a second and leaves nothing behind.

    The interpreter's lock is released while the images are read and fused, so other Python threads run meanwhile.
    """
    atlases = _image_list(atlases, "atlases")
    labels = _image_list(labels, "labels")
    modalities = _modality_list(modalities)
    flags = {name: _flag(value, name) for name, value in (("posteriors", posteriors), ("confidence", confidence),
                                                          ("intensities", intensities),
                                                          ("atlas_weights", atlas_weights))}
    dimension = _dimension_of(target, "target")
    describe = _Descriptions(dimension)
    options = dict(
        flags,
        patch_radius=_radius_text(patch_radius, dimension, "patch_radius"),
        search_radius=_radius_text(search_radius, dimension, "search_radius"),
        k=_isomap_parameter(k, "K"),
        dims=_isomap_parameter(dims, "dims"),
        threads=_thread_count(threads, describe.notes),
        select=_selection(select),
        modality_weights=_modality_weights(modality_weights, len(modalities) + 1),
    )
    fuse_in_dimension = _grenvo.fuse_3 if dimension == 3 else _grenvo.fuse_2
    outputs = fuse_in_dimension(
        describe(target, "target", intensities=True),
        [describe(image, "atlases[%d]" % i, intensities=True) for i, image in enumerate(atlases)],
        [describe(image, "labels[%d]" % i) for i, image in enumerate(labels)],
        None if mask is None else describe(mask, "mask"),
        [describe.modality(pair, "modalities[%d]" % m) for m, pair in enumerate(modalities)],
        options,
    )
    for note in describe.notes + list(outputs["warnings"]):
        warnings.warn(note, stacklevel=2)
    return _result_of(outputs, flags, _result_maker(target, outputs["geometry"]))


def _result_of(outputs, flags, make_result):
    """The return form that the flags ask for, its images of the target's kind."""

    def asked(name, make):
        return make(outputs[name]) if flags[name] else None

    images = lambda voxels: [None if v is None else make_result(v) for v in voxels]
    result = make_result(outputs["fused"])
    posterior_maps = asked("posteriors", lambda maps: {label: make_result(v) for label, v in maps.items()})
    selected = len(outputs["atlas_scores"]) > 0
    if flags["confidence"] or flags["intensities"] or flags["atlas_weights"]:
        return FusionResult(
            result,
            posterior_maps,
            asked("confidence", make_result),
            float(outputs["mean_confidence"]) if flags["confidence"] else None,
            asked("intensities", images),
            asked("atlas_weights", images),
            list(outputs["kept_atlases"]) if selected else None,
            list(outputs["atlas_scores"]) if selected else None,
        )
    if not flags["posteriors"]:
        return result
    return result, posterior_maps


def _is_file_name(image):
    return isinstance(image, (str, bytes, os.PathLike))


def _is_nibabel_image(image):
    return hasattr(image, "dataobj") and hasattr(image, "affine") and hasattr(image, "header")


def _image_list(images, what):
    if _is_file_name(images) or _is_nibabel_image(images) or isinstance(images, np.ndarray):
        raise TypeError("%s must be a sequence of images, not one image" % what)
    try:
        return list(images)
    except TypeError:
        raise TypeError("%s must be a sequence of images, not %s" % (what, type(images).__name__)) from None


def _modality_list(modalities):
    """The further modalities as a list of (target, [atlas, ...]) pairs; their images and counts are looked at
    later."""
    if modalities is None:
        return []
    if _is_file_name(modalities) or _is_nibabel_image(modalities) or isinstance(modalities, np.ndarray):
        raise TypeError("modalities must be a sequence of (target, atlases) pairs, not one image")
    try:
        pairs = list(modalities)
    except TypeError:
        raise TypeError("modalities must be a sequence of (target, atlases) pairs, not %s"
                        % type(modalities).__name__) from None
    checked = []
    for m, pair in enumerate(pairs):
        what = "modalities[%d]" % m
        if not isinstance(pair, (tuple, list)) or len(pair) != 2:
            raise TypeError("%s must be a (target, atlases) pair, not %s" % (
                what, "a sequence of %d" % len(pair) if isinstance(pair, (tuple, list)) else type(pair).__name__))
        if pair[0] is None:
            raise TypeError("%s[0] must be an image, an array or a file name, not None" % what)
        checked.append((pair[0], _image_list(pair[1], what + "[1]")))
    return checked


def _modality_weights(weights, modalities):
    """The modality weights as real numbers; an empty list when not given (all the same). Their values and their
    count are checked as the command line's -mw."""
    if weights is None:
        return []
    if _is_file_name(weights) or not hasattr(weights, "__iter__"):
        raise TypeError("modality_weights must be a sequence of numbers, not %s" % type(weights).__name__)
    values = []
    for weight in weights:
        if isinstance(weight, (bool, np.bool_)) or not isinstance(weight, (numbers.Real, np.integer, np.floating)):
            raise TypeError("modality_weights must hold real numbers, not %s" % type(weight).__name__)
        values.append(float(weight))
    if not values:
        raise ValueError("Invalid modality weights [] (modality_weights): 0 weights for %d modalities; give one per "
                         "modality, the first included" % modalities)
    return values


def _selection(select):
    """How many atlases to keep, any int of at least 1; 0 for every atlas."""
    if select is None:
        return 0
    count = _integer(select, "select")
    if count < 1:
        raise ValueError("Invalid atlas selection %d (select): it must be a whole number of at least 1" % count)
    return count


def _integer(value, what):
    if isinstance(value, bool):
        raise TypeError("%s must be an int, not bool" % what)
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__)) from None


def _flag(value, name):
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError("%s must be a bool, not %s" % (name, type(value).__name__))


def _isomap_parameter(value, name):
    """K or dims as the command line's -m '[K,dims]' takes them: whole numbers, given as ints."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        raise ValueError(
            "Invalid Isomap parameter %s = %r (-m): it must be a whole number given as an int, not %s"
            % (name, value, type(value).__name__)
        )
    number = int(value)
    if not -(2**31) <= number < 2**31:
        raise ValueError("Invalid Isomap parameter %s = %d (-m): it does not fit an int" % (name, number))
    return number


def _radius_text(radius, dimension, what):
    """The radius as the command line's text ('2' or '2x2x1'), which the tool then reads as the command line does."""
    if isinstance(radius, (numbers.Integral, np.integer)) and not isinstance(radius, bool):
        return str(int(radius))
    if isinstance(radius, (str, bytes)) or not hasattr(radius, "__iter__"):
        raise TypeError("%s must be an int or a sequence of ints, not %s" % (what, type(radius).__name__))
    values = [_integer(value, what) for value in radius]
    text = "x".join(str(value) for value in values)
    if len(values) not in (1, dimension):
        raise ValueError("Bad vector spec " + text)
    return text


def _thread_count(threads, notes):
    """Any count of at least 1; one above the toolkit's limit becomes the limit, with a note saying so."""
    if threads is None:
        return 0
    count = _integer(threads, "threads")
    if count < 1:
        raise ValueError("Invalid thread count %d (threads): it must be a whole number of at least 1" % count)
    if count > _grenvo.max_threads:
        notes.append(
            "threads=%d is more threads than the toolkit's limit; %d threads are used" % (count, _grenvo.max_threads)
        )
        return _grenvo.max_threads
    return count


def _path_text(image):
    return os.fsdecode(os.fspath(image))


def _dimension_of(image, name):
    if image is None:
        raise TypeError("%s must be an image, an array or a file name, not None" % name)
    if _is_file_name(image):
        dimension = _grenvo.file_dimension(_path_text(image))
        if dimension == 0:
            # The toolkit cannot make the file out: reading it says why, as the command line says it.
            _grenvo.read_image_3(_path_text(image))
            dimension = 3
        return dimension
    shape = image.shape if _is_nibabel_image(image) else np.shape(image)
    if len(shape) not in (2, 3):
        raise ValueError(
            "Image '%s' is a %d-D image: grenvo fuses 2-D and 3-D images" % (_name_of(image, name), len(shape))
        )
    return len(shape)


def _name_of(image, name):
    """The name that messages give an image: its file's, else where it was passed."""
    if _is_file_name(image):
        return _path_text(image)
    if _is_nibabel_image(image):
        try:
            file_name = image.get_filename()
        except Exception:
            file_name = None
        if file_name:
            return file_name
    return name


def _voxels_of(image, name):
    """The voxels of an array or nibabel image as float32, indexed as nibabel indexes them."""
    if _is_nibabel_image(image):
        voxels = _nibabel_voxels(image)
    else:
        voxels = np.asanyarray(image)
    if voxels.dtype.kind not in "biuf":
        raise TypeError("Image '%s' has voxels of type %s, not real numbers" % (name, voxels.dtype))
    return np.asarray(voxels, dtype=np.float32)


def _from_file(image):
    """True for a nibabel image whose voxels are read from its file (the command line's reader would read them)."""
    return _is_nibabel_image(image) and hasattr(image.dataobj, "get_unscaled")


def _non_finite_note(voxels, image, label):
    """The voxels to fuse and the warning for an intensity image's non-finite values (None when all are finite):
    a nibabel image's file loses them as the command line's NIfTI reader makes them 0, an array keeps them."""
    non_finite = ~np.isfinite(voxels)
    count = int(np.count_nonzero(non_finite))
    if count == 0:
        return voxels, None
    if _from_file(image):
        voxels = np.where(non_finite, np.float32(0), voxels)
        return voxels, "image '%s' holds %d non-finite values, which its NIfTI reader turns into 0" % (label, count)
    return voxels, (
        "image '%s' holds %d non-finite values: a patch that holds one is not compared (an atlas's gets no weight, "
        "the target's weighs every atlas the same)" % (label, count)
    )


def _nibabel_voxels(image):
    """The voxels scaled as the toolkit's NIfTI reader scales them: in double precision, from the stored values (for
    integer types first made float), then rounded to float32, so that the fusion sees the command line's values."""
    proxy = image.dataobj
    if not hasattr(proxy, "get_unscaled"):
        return np.asanyarray(proxy)
    stored = np.asarray(proxy.get_unscaled())
    slope = getattr(proxy, "slope", 1.0)
    inter = getattr(proxy, "inter", 0.0)
    if slope is None or not np.isfinite(slope) or slope == 0:
        slope = 1.0
    if inter is None or not np.isfinite(inter):
        inter = 0.0
    epsilon = np.finfo(np.float64).eps
    if abs(slope - 1.0) <= epsilon and abs(inter) <= epsilon:
        return stored
    if stored.dtype != np.float64:
        stored = stored.astype(np.float32)
    return (stored.astype(np.float64) * float(slope) + float(inter)).astype(np.float32)


def _toolkit_geometry(affine, dimension):
    """Spacing, origin and direction (row-major) in the toolkit's LPS space from a nibabel RAS affine, as the
    toolkit's NIfTI reader makes them: column lengths are the spacing, the first two axes of space are negated."""
    matrix = np.array(affine, dtype=np.float64)[:3, :3] * np.array([[-1.0], [-1.0], [1.0]])
    offset = np.array(affine, dtype=np.float64)[:3, 3] * np.array([-1.0, -1.0, 1.0])
    matrix = matrix[:dimension, :dimension]
    with np.errstate(over="ignore", invalid="ignore"):
        spacing = np.sqrt((matrix**2).sum(axis=0))
        # A spacing of 0 (or one that is not finite) is refused by the compiled module, naming the image.
        direction = matrix / np.where(spacing == 0, 1.0, spacing)
    if abs(np.linalg.det(direction)) < 1e-6:
        direction = np.eye(dimension)
    return list(spacing), list(offset[:dimension]), list(direction.reshape(-1))


def _affine_of_geometry(spacing, origin, direction):
    """A nibabel RAS affine from the toolkit's LPS geometry (the inverse of _toolkit_geometry)."""
    dimension = len(spacing)
    affine = np.eye(4)
    affine[:dimension, :dimension] = np.array(direction, dtype=np.float64) * np.array(spacing, dtype=np.float64)
    affine[:dimension, 3] = origin
    affine[:2, :] *= -1.0
    affine[3, 3] = 1.0
    return affine


class _Descriptions:
    """Each image as the compiled module takes it: (name, file name) or (name, float32 voxels, geometry or None)."""

    def __init__(self, dimension):
        self.dimension = dimension
        self.notes = []  # warnings, in the order of the images

    def __call__(self, image, name, intensities=False):
        label = _name_of(image, name)
        if _is_file_name(image):
            return (label, _path_text(image))
        voxels = _voxels_of(image, label)
        if intensities:
            voxels, note = _non_finite_note(voxels, image, label)
            if note is not None:
                self.notes.append(note)
        if voxels.ndim != self.dimension:
            raise ValueError(
                "Image '%s' is a %d-D image, the target is %d-D" % (label, voxels.ndim, self.dimension)
            )
        # A plain array has no place in space of its own: it takes the target's.
        geometry = _toolkit_geometry(image.affine, self.dimension) if _is_nibabel_image(image) else None
        return (label, voxels, geometry)

    def modality(self, pair, name):
        """A further modality's (target, [atlas, ...]), each image described as an intensity image."""
        target, atlases = pair
        return (
            self(target, name + "[0]", intensities=True),
            [self(image, "%s[1][%d]" % (name, i), intensities=True) for i, image in enumerate(atlases)],
        )


def _result_maker(target, geometry):
    """A function that turns voxels on the target's grid into the result's kind."""
    if isinstance(target, np.ndarray) or not (_is_file_name(target) or _is_nibabel_image(target)):
        return lambda voxels: voxels
    import nibabel

    if _is_nibabel_image(target):
        template = target
    else:
        try:
            template = nibabel.load(_path_text(target))
        except Exception:
            empty = np.zeros((1,) * len(geometry[0]), np.float32)
            template = nibabel.Nifti1Image(empty, _affine_of_geometry(*geometry))

    def make(voxels):
        header = template.header.copy()
        header.set_data_dtype(np.float32)
        try:
            header.set_slope_inter(None, None)
        except Exception:
            pass
        for field in ("cal_min", "cal_max"):
            if field in header:
                header[field] = 0
        return type(template)(voxels, template.affine, header)

    return make
