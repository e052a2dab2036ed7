;;; Miss Manners for CLIPS: the same eight rules and the same fact types as
;;; manners.drl, written from the classic description.  Seat N guests around
;;; a table so that neighbours alternate sex and share a hobby; the Context
;;; fact drives a depth-first search through the states
;;; start -> assign_seats -> make_path -> check_done -> print_results -> done.
;;;
;;; The DRL version makes the search depth-first with `salience $sid` on
;;; findSeating (the newest partial solution first).  Here the agenda strategy
;;; does it: under lex (the classic program's order) the findSeating whose
;;; Seating is the most recent wins; under CLIPS's default depth strategy,
;;; which run.py uses because lex's agenda inserts grow slow on the large
;;; agendas of 64 and more guests, the newest activations come first and the
;;; search comes out depth-first too (run.py checks the firing count).
;;; The other rule pairs that can be active together are ordered by salience.
;;;
;;; Symbols stand where the DRL version has strings; pathDone is TRUE/FALSE.
;;; printResults prints one "SEAT <n> <name>" line per seat of the result.

(deftemplate Guest    (slot name) (slot sex) (slot hobby))
(deftemplate LastSeat (slot seat))
(deftemplate Count    (slot c))
(deftemplate Context  (slot state))
(deftemplate Seating  (slot seat1) (slot name1) (slot name2) (slot seat2)
                      (slot id) (slot pid) (slot pathDone))
(deftemplate Path     (slot id) (slot name) (slot seat))
(deftemplate Chosen   (slot id) (slot name) (slot hobby))

(defrule assignFirstSeat
  ?ctx <- (Context (state start))
  (Guest (name ?name))
  ?cnt <- (Count (c ?c))
  =>
  (assert (Seating (seat1 1) (name1 ?name) (name2 ?name) (seat2 1)
                   (id ?c) (pid ?c) (pathDone TRUE)))
  (assert (Path (id ?c) (name ?name) (seat 1)))
  (modify ?cnt (c (+ ?c 1)))
  (modify ?ctx (state assign_seats)))

(defrule findSeating
  ?ctx <- (Context (state assign_seats))
  (Seating (id ?sid) (pathDone TRUE) (seat2 ?seat2) (name2 ?left))
  (Guest (name ?left) (sex ?sex) (hobby ?hobby))
  (Guest (name ?right) (sex ~?sex) (hobby ?hobby))
  ?cnt <- (Count (c ?c))
  (not (Path (id ?sid) (name ?right)))
  (not (Chosen (id ?sid) (name ?right) (hobby ?hobby)))
  =>
  (assert (Seating (seat1 ?seat2) (name1 ?left) (name2 ?right)
                   (seat2 (+ ?seat2 1)) (id ?c) (pid ?sid) (pathDone FALSE)))
  (assert (Path (id ?c) (name ?right) (seat (+ ?seat2 1))))
  (assert (Chosen (id ?sid) (name ?right) (hobby ?hobby)))
  (modify ?cnt (c (+ ?c 1)))
  (modify ?ctx (state make_path)))

;; Copy the parent's path into the new partial solution, one seat per firing.
(defrule makePath
  (declare (salience 10))
  (Context (state make_path))
  (Seating (id ?sid) (pid ?pid) (pathDone FALSE))
  (Path (id ?pid) (name ?name) (seat ?seat))
  (not (Path (id ?sid) (name ?name)))
  =>
  (assert (Path (id ?sid) (name ?name) (seat ?seat))))

;; Runs once every seat of the parent has been copied (lower salience).
(defrule pathDone
  ?ctx <- (Context (state make_path))
  ?s <- (Seating (pathDone FALSE))
  =>
  (modify ?s (pathDone TRUE))
  (modify ?ctx (state check_done)))

(defrule areWeDone
  (declare (salience 10))
  ?ctx <- (Context (state check_done))
  (LastSeat (seat ?last))
  (Seating (seat2 ?last))
  =>
  (modify ?ctx (state print_results)))

(defrule continue
  ?ctx <- (Context (state check_done))
  =>
  (modify ?ctx (state assign_seats)))

(defrule printResults
  (declare (salience 10))
  (Context (state print_results))
  (LastSeat (seat ?last))
  (Seating (id ?sid) (seat2 ?last))
  (Path (id ?sid) (name ?name) (seat ?seat))
  =>
  (printout t "SEAT " ?seat " " ?name crlf))

(defrule allDone
  ?ctx <- (Context (state print_results))
  =>
  (printout t "ALL DONE" crlf)
  (modify ?ctx (state done)))
