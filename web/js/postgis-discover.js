// Schema and table discovery of a saved PostGIS destination, with the
// suggestion lists of its schema and table inputs.
(function (root) {
  'use strict';
  root.MireloPostGISDiscover = {};
})(window);
